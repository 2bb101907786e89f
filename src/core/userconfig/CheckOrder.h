// The order a check asks its entries in: those that worked within the last day and those of the
// gateway's pool first, those that failed in every check of the last day last, the rest between;
// the list's own order within each group.
#pragma once

#include "CheckHistoryFile.h"
#include "GatewayPoolFile.h"

#include <cstddef>
#include <vector>

namespace userconfig {

inline constexpr std::chrono::hours kRecentChecks{24};

enum class CheckRank
{
    KnownGood,
    Unknown,
    KnownDead,
};

CheckRank RankOf(const CheckRecord* record, bool inPool, UnixSeconds now);

// order[i] is the index in `entries` of the entry to check i-th.
std::vector<std::size_t> CheckOrder(const std::vector<ProxyEntry>& entries, ProxyProtocol protocol,
                                    const CheckHistory& history,
                                    const std::vector<GatewayUpstream>& pool, UnixSeconds now);

} // namespace userconfig
