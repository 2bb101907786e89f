/*
 * Keeps a list of upstreams without duplicates, ordered by latency. Additions go through Join,
 * which merges by SameProxy and sorts again; removals keep the order, so they need no sort. The
 * changing methods return whether anything changed, which lets the controller skip needless saves.
 */
#include "GatewayPool.h"

#include <algorithm>

using userconfig::GatewayUpstream;

namespace {

bool ContainsProxy(const std::vector<GatewayUpstream>& list, const GatewayUpstream& upstream)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const GatewayUpstream& other) { return other.SameProxy(upstream); });
}

} // namespace

GatewayPool::GatewayPool(std::vector<GatewayUpstream> upstreams)
{
    Join(upstreams);
}

// A proxy listed twice in working is added once: the second finds the first already in the pool
// and can only update its findings.
bool GatewayPool::Join(const std::vector<GatewayUpstream>& working)
{
    bool changed = false;
    for (const GatewayUpstream& upstream : working) {
        const auto known =
            std::find_if(upstreams_.begin(), upstreams_.end(),
                         [&](const GatewayUpstream& other) { return other.SameProxy(upstream); });
        if (known == upstreams_.end()) {
            upstreams_.push_back(upstream);
            changed = true;
        } else if (!known->SameFindings(upstream)) {
            // What the latest check found, credentials as the pool has them.
            known->latencyMs = upstream.latencyMs;
            known->https = upstream.https;
            known->anonymity = upstream.anonymity;
            known->countryCode = upstream.countryCode;
            changed = true;
        }
    }
    Sort();
    return changed;
}

bool GatewayPool::Leave(const std::vector<GatewayUpstream>& left)
{
    // Erasing can only shrink the list, so a different size means that something left.
    const std::size_t before = upstreams_.size();
    std::erase_if(upstreams_, [&](const GatewayUpstream& upstream) {
        return std::any_of(left.begin(), left.end(), [&](const GatewayUpstream& other) {
            return other.SameAddress(upstream);
        });
    });
    return upstreams_.size() != before;
}

// With A, B and C in the pool, checked A and B, and working B, A leaves, B takes its new findings
// and C stays because it was not checked.
bool GatewayPool::Rechecked(const std::vector<GatewayUpstream>& checked,
                            const std::vector<GatewayUpstream>& working)
{
    const std::size_t before = upstreams_.size();
    std::erase_if(upstreams_, [&](const GatewayUpstream& upstream) {
        return ContainsProxy(checked, upstream) && !ContainsProxy(working, upstream);
    });
    const bool joined = Join(working);
    // The size alone is not enough: if one of three leaves and a new one joins, it is three again,
    // but joined is true.
    return joined || upstreams_.size() != before;
}

std::size_t GatewayPool::CountOf(Anonymity anonymity) const
{
    return std::size_t(
        std::count_if(upstreams_.begin(), upstreams_.end(), [&](const GatewayUpstream& upstream) {
            return upstream.anonymity == anonymity;
        }));
}

void GatewayPool::Sort()
{
    // Stable: among equal latencies the earlier found stays first.
    std::stable_sort(upstreams_.begin(), upstreams_.end(),
                     [](const GatewayUpstream& a, const GatewayUpstream& b) {
                         return a.latencyMs < b.latencyMs;
                     });
}
