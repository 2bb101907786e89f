/*
 * Turns a list entry and its optional check result into the text of a table cell. CellText chooses
 * by column and hands the type and state columns to their own functions. While there is no result,
 * the list's own columns still show, the state column says how far the check is, and the other
 * result columns stay empty. Nothing here keeps state between calls.
 */
#include "CheckColumns.h"

#include <string>

namespace {

// Each char becomes one UTF-16 unit, so only ASCII input comes out right: hosts, exit addresses
// and digits.
std::u16string Widen(std::string_view ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace

std::u16string_view ColumnTitle(CheckColumn column)
{
    switch (column) {
    case CheckColumn::Address:
        return u"地址";
    case CheckColumn::Port:
        return u"端口";
    case CheckColumn::Type:
        return u"类型";
    case CheckColumn::Location:
        return u"位置";
    case CheckColumn::State:
        return u"状态";
    case CheckColumn::Https:
        return u"HTTPS";
    case CheckColumn::Anonymity:
        return u"匿名";
    case CheckColumn::Latency:
        return u"延迟(ms)";
    }
    // Reached only for a value outside the enumeration; without a default label a compiler can
    // warn about a column left out above.
    return {};
}

std::u16string StateCellText(const std::optional<CheckResult>& result, bool checking)
{
    if (!result)
        return checking ? u"检测中…" : u"未检测";
    if (result->Working())
        return StateText(*result);
    return StateText(*result) + u"（" + ReasonText(*result) + u"）";
}

std::u16string TypeCellText(const ProxyEntry& entry, const std::optional<CheckResult>& result)
{
    if (!result || !result->typeDetected)
        return entry.type;
    return TypeText(result->detectedProtocol) + u"（识别）";
}

ProxyProtocol WorkingProtocol(ProxyProtocol listed, const std::optional<CheckResult>& result)
{
    return result && result->typeDetected ? result->detectedProtocol : listed;
}

std::u16string ExitAddressNote(const ProxyEntry& entry, const std::optional<CheckResult>& result)
{
    if (!result || result->exitAddress.empty() || result->exitAddress == entry.host)
        return {};
    return u"出口 " + Widen(result->exitAddress);
}

std::u16string CellText(const ProxyEntry& entry, const std::optional<CheckResult>& result,
                        CheckColumn column, bool checking)
{
    switch (column) {
    case CheckColumn::Address:
        return Widen(entry.host);
    case CheckColumn::Port:
        return Widen(std::to_string(entry.port));
    case CheckColumn::Type:
        return TypeCellText(entry, result);
    case CheckColumn::Location:
        return entry.location;
    case CheckColumn::State:
        return StateCellText(result, checking);
    case CheckColumn::Https:
        return result ? HttpsText(*result) : std::u16string();
    case CheckColumn::Anonymity:
        return result ? AnonymityText(result->anonymity) : std::u16string();
    case CheckColumn::Latency:
        // A latency of 0 is shown as "0"; a negative one leaves the cell empty even for a working
        // proxy.
        if (result && result->Working() && result->latencyMs >= 0)
            return Widen(std::to_string(result->latencyMs));
        return {};
    }
    return {};
}
