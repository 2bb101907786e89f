#include "CheckOrder.h"

#include <algorithm>
#include <unordered_set>

namespace userconfig {

CheckRank RankOf(const CheckRecord* record, bool inPool, UnixSeconds now)
{
    const UnixSeconds recent =
        now - std::chrono::duration_cast<std::chrono::seconds>(kRecentChecks).count();
    if (inPool || (record != nullptr && record->lastWorked >= recent && record->lastWorked > 0))
        return CheckRank::KnownGood;
    // Checked within the day and never working in it: each check since failed.
    if (record != nullptr && record->lastChecked >= recent)
        return CheckRank::KnownDead;
    return CheckRank::Unknown;
}

std::vector<std::size_t> CheckOrder(const std::vector<ProxyEntry>& entries, ProxyProtocol protocol,
                                    const CheckHistory& history,
                                    const std::vector<GatewayUpstream>& pool, UnixSeconds now)
{
    // The pool names each upstream by the type it works as, which may not be the list's: its
    // address and port are what count.
    std::unordered_set<std::string> pooled;
    for (const GatewayUpstream& upstream : pool) {
        std::string key;
        AppendHostPort(key, upstream.entry.host, upstream.entry.port);
        pooled.insert(std::move(key));
    }
    std::vector<CheckRank> ranks;
    ranks.reserve(entries.size());
    std::string key;
    for (const ProxyEntry& entry : entries) {
        key.clear();
        AppendHostPort(key, entry.host, entry.port);
        ranks.push_back(
            RankOf(history.Find(protocol, entry.host, entry.port), pooled.contains(key), now));
    }
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    return order;
}

} // namespace userconfig
