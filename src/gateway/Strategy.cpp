#include "Strategy.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

namespace {

// FNV-1a, then a finaliser that spreads the bits: a score that the same site and upstream give
// on every run and every machine.
std::uint64_t Score(std::string_view site, std::string_view upstream)
{
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](std::string_view text) {
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
    };
    mix(site);
    mix(std::string_view("\0", 1));
    mix(upstream);
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    return hash;
}

} // namespace

std::string Forwarder::Name() const
{
    return std::string(SchemeOf(protocol)) + " " + host + ":" + std::to_string(port);
}

void UpstreamPool::Sort()
{
    std::stable_sort(pool_.begin(), pool_.end(), [](const ForwarderPtr& a, const ForwarderPtr& b) {
        return a->latencyMs < b->latencyMs;
    });
}

void UpstreamPool::Replace(std::vector<Forwarder> entries, Clock::time_point now)
{
    std::vector<ForwarderPtr> pool;
    pool.reserve(entries.size());
    for (Forwarder& entry : entries) {
        // Other credentials make another upstream: its failures were perhaps only theirs.
        const auto known = std::find_if(pool_.begin(), pool_.end(), [&](const ForwarderPtr& old) {
            return old->SameProxy(entry) && old->user == entry.user &&
                   old->password == entry.password;
        });
        if (known != pool_.end()) {
            // The program's findings are new; how it has fared here is ours. Latency: the
            // probes' mean, once there is one.
            Forwarder& old = **known;
            old.https = entry.https;
            if (old.sampleCount == 0)
                old.latencyMs = entry.latencyMs;
            pool.push_back(*known);
        } else {
            entry.nextProbe = now + health_.probeInterval;
            pool.push_back(std::make_shared<Forwarder>(std::move(entry)));
        }
    }
    for (const ForwarderPtr& old : pool_) {
        if (std::find(pool.begin(), pool.end(), old) == pool.end())
            old->inPool = false;
    }
    pool_ = std::move(pool);
    Sort();
    next_ = 0;
}

std::vector<ForwarderPtr> UpstreamPool::Candidates(std::size_t max, Carry carry,
                                                   std::string_view site)
{
    std::vector<ForwarderPtr> order;
    if (max == 0 || pool_.empty())
        return order;
    // The walk: the pool in the strategy's order, from start.
    std::vector<std::size_t> walk(pool_.size());
    std::iota(walk.begin(), walk.end(), std::size_t{0});
    if (kind_ == StrategyKind::Rotate) {
        std::rotate(walk.begin(), walk.begin() + static_cast<std::ptrdiff_t>(next_ % walk.size()),
                    walk.end());
        next_ = (next_ % pool_.size() + 1) % pool_.size();
    } else if (kind_ == StrategyKind::PerSite) {
        // Highest score first: an upstream that leaves or rests moves only the sites it had.
        std::vector<std::uint64_t> scores(pool_.size());
        for (std::size_t i = 0; i < pool_.size(); ++i)
            scores[i] = Score(site, pool_[i]->Name());
        std::stable_sort(walk.begin(), walk.end(),
                         [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    }
    // A tunnel tries HTTP upstreams whose HTTPS nobody asked only after the others, each part in
    // the strategy's order. The walk ends as soon as the first part is full.
    std::vector<ForwarderPtr> unasked;
    for (std::size_t i = 0; i < walk.size() && order.size() < max; ++i) {
        const ForwarderPtr& forwarder = pool_[walk[i]];
        if (forwarder->resting)
            continue;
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

bool UpstreamPool::Failed(const ForwarderPtr& forwarder, FailedIn where, Clock::time_point now)
{
    if (where == FailedIn::Probe)
        forwarder->probing = false;
    if (!forwarder->inPool)
        return false;
    if (!forwarder->failingSince)
        forwarder->failingSince = now;
    if (now - *forwarder->failingSince >= health_.giveUp) {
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
    if (!forwarder->resting) {
        forwarder->resting = true;
        forwarder->restRounds = 0;
        // What it holds will not be answered either. Each one ends later, on the loop.
        for (std::function<void()>& cut : forwarder->held)
            if (cut)
                std::exchange(cut, nullptr)();
    } else if (where == FailedIn::Probe) {
        ++forwarder->restRounds;
    } else {
        return false; // a connection begun before it rested: its wait stands
    }
    const int times = std::min(1 << std::min(forwarder->restRounds, 8), HealthPolicy::kLongestRest);
    forwarder->nextProbe = now + health_.probeInterval * times;
    return false;
}

void UpstreamPool::Succeeded(const ForwarderPtr& forwarder)
{
    if (!forwarder->resting)
        forwarder->failingSince.reset();
}

void UpstreamPool::Probed(const ForwarderPtr& forwarder, std::chrono::milliseconds latency,
                          Clock::time_point now)
{
    forwarder->probing = false;
    forwarder->resting = false;
    forwarder->restRounds = 0;
    forwarder->failingSince.reset();
    forwarder->nextProbe = now + health_.probeInterval;
    forwarder->samples[forwarder->nextSample] = latency.count();
    forwarder->nextSample = (forwarder->nextSample + 1) % Forwarder::kLatencySamples;
    forwarder->sampleCount = std::min(forwarder->sampleCount + 1, Forwarder::kLatencySamples);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < forwarder->sampleCount; ++i)
        sum += forwarder->samples[i];
    forwarder->latencyMs = sum / static_cast<std::int64_t>(forwarder->sampleCount);
    if (forwarder->inPool)
        Sort();
}

std::vector<ForwarderPtr> UpstreamPool::DueForProbe(Clock::time_point now)
{
    std::vector<ForwarderPtr> due;
    for (const ForwarderPtr& forwarder : pool_) {
        if (forwarder->probing || forwarder->nextProbe > now)
            continue;
        forwarder->probing = true;
        due.push_back(forwarder);
    }
    return due;
}

std::size_t UpstreamPool::InService() const
{
    // Asked for every new client connection: counted, nothing allocated.
    return static_cast<std::size_t>(
        std::count_if(pool_.begin(), pool_.end(),
                      [](const ForwarderPtr& forwarder) { return !forwarder->resting; }));
}

std::vector<ForwarderPtr> UpstreamPool::Resting() const
{
    std::vector<ForwarderPtr> resting;
    for (const ForwarderPtr& forwarder : pool_)
        if (forwarder->resting)
            resting.push_back(forwarder);
    return resting;
}
