#include "Strategy.h"

#include <algorithm>
#include <utility>

void UpstreamPool::Replace(std::vector<Forwarder> entries)
{
    std::vector<ForwarderPtr> pool;
    pool.reserve(entries.size());
    for (Forwarder& entry : entries) {
        const auto known = std::find_if(pool_.begin(), pool_.end(), [&](const ForwarderPtr& old) {
            return old->SameProxy(entry);
        });
        if (known != pool_.end()) {
            entry.failures = (*known)->failures;
            **known = std::move(entry);
            pool.push_back(*known);
        } else {
            pool.push_back(std::make_shared<Forwarder>(std::move(entry)));
        }
    }
    for (const ForwarderPtr& old : pool_) {
        if (std::find(pool.begin(), pool.end(), old) == pool.end())
            old->inPool = false;
    }
    std::stable_sort(pool.begin(), pool.end(), [](const ForwarderPtr& a, const ForwarderPtr& b) {
        return a->latencyMs < b->latencyMs;
    });
    pool_ = std::move(pool);
    next_ = 0;
}

std::vector<ForwarderPtr> UpstreamPool::Candidates(std::size_t max, Carry carry)
{
    std::vector<ForwarderPtr> order;
    if (max == 0 || pool_.empty())
        return order;
    std::size_t start = 0;
    if (kind_ == StrategyKind::Rotate) {
        start = next_ % pool_.size();
        next_ = (start + 1) % pool_.size();
    }
    // A tunnel tries HTTP upstreams whose HTTPS nobody asked only after the others, each part in
    // the strategy's order. The walk ends as soon as the first part is full.
    std::vector<ForwarderPtr> unasked;
    for (std::size_t i = 0; i < pool_.size() && order.size() < max; ++i) {
        const ForwarderPtr& forwarder = pool_[(start + i) % pool_.size()];
        if (carry == Carry::PlainHttp || forwarder->protocol != ProxyProtocol::Http ||
            forwarder->https == GatewayHttps::Supported)
            order.push_back(forwarder);
        else if (forwarder->https == GatewayHttps::NotAsked && unasked.size() < max)
            unasked.push_back(forwarder);
    }
    for (std::size_t i = 0; i < unasked.size() && order.size() < max; ++i)
        order.push_back(unasked[i]);
    return order;
}

bool UpstreamPool::Failed(const ForwarderPtr& forwarder)
{
    if (!forwarder->inPool)
        return false;
    if (++forwarder->failures < failuresToLeave_)
        return false;
    const auto at = std::find(pool_.begin(), pool_.end(), forwarder);
    if (at == pool_.end())
        return false;
    const auto index = static_cast<std::size_t>(at - pool_.begin());
    pool_.erase(at);
    forwarder->inPool = false;
    // Rotation goes on with the upstream that followed the one that left.
    if (index < next_)
        --next_;
    return true;
}

void UpstreamPool::Succeeded(const ForwarderPtr& forwarder)
{
    forwarder->failures = 0;
}
