// The columns of the check table and the text of each cell, shared by the table and the CSV
// export so that both always say the same. No Qt here.
#pragma once

#include "CheckResult.h"
#include "ProxyEntry.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

enum class CheckColumn
{
    Address,
    Port,
    Type,
    Location,
    State,
    Https,
    Anonymity,
    Latency,
};

inline constexpr std::array<CheckColumn, 8> kCheckColumns{
    CheckColumn::Address, CheckColumn::Port,  CheckColumn::Type,      CheckColumn::Location,
    CheckColumn::State,   CheckColumn::Https, CheckColumn::Anonymity, CheckColumn::Latency,
};

// "地址", "端口", "类型", "位置", "状态", "HTTPS", "匿名", "延迟(ms)".
std::u16string_view ColumnTitle(CheckColumn column);

// "可用" or "不可用（reason）"; without a result "检测中…" while the check runs, "未检测" once it
// was stopped.
std::u16string StateCellText(const std::optional<CheckResult>& result, bool checking);

// The list's type, or the type the check found instead: "SOCKS5（识别）".
std::u16string TypeCellText(const ProxyEntry& entry, const std::optional<CheckResult>& result);

// The scheme the proxy works with: the one the check found, else the list's.
ProxyProtocol WorkingProtocol(ProxyProtocol listed, const std::optional<CheckResult>& result);

// "出口 198.51.100.7" when the judge saw the proxy's requests leave from another address than
// the entry's own; empty otherwise.
std::u16string ExitAddressNote(const ProxyEntry& entry, const std::optional<CheckResult>& result);

// The text of one cell; the latency is empty unless the proxy works, the HTTPS and anonymity
// cells empty until the result comes.
std::u16string CellText(const ProxyEntry& entry, const std::optional<CheckResult>& result,
                        CheckColumn column, bool checking = true);
