// The pool of upstreams, how each fares, and the order in which a new client connection tries
// them. No sockets here: the probes and the traffic report what they saw, with the time.
#pragma once

#include "Forwarder.h"

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

enum class StrategyKind
{
    Fastest = 0, // lowest latency first, the next on failure
    Rotate = 1,  // each new client connection starts at the next upstream
    PerSite = 2, // each site through its own upstream (rendezvous hashing), the next on failure
};

// How the pool keeps itself healthy.
struct HealthPolicy
{
    // Each upstream in service is probed this often; a resting one waits this long, then twice
    // as long, and so on, up to kLongestRest times.
    std::chrono::milliseconds probeInterval{std::chrono::seconds(60)};
    // An upstream that has failed this long without a passing probe leaves for good.
    std::chrono::milliseconds giveUp{std::chrono::minutes(60)};
    static constexpr int kLongestRest = 16;
};

class UpstreamPool
{
public:
    using Clock = Forwarder::Clock;

    explicit UpstreamPool(StrategyKind kind = StrategyKind::Fastest) : kind_(kind) {}

    StrategyKind Kind() const { return kind_; }
    void SetHealth(HealthPolicy health) { health_ = health; }
    const HealthPolicy& Health() const { return health_; }

    // Replaces the pool. An upstream that was already in it keeps how it has fared (its rest,
    // its latencies); a new one is first probed one interval from now.
    void Replace(std::vector<Forwarder> entries, Clock::time_point now = Clock::now());
    // What a client connection needs its upstream to carry.
    enum class Carry
    {
        PlainHttp, // a plain http:// request: any upstream
        // The client's own bytes (a CONNECT, a SOCKS client), usually TLS: SOCKS upstreams and
        // HTTP upstreams whose HTTPS works, then HTTP upstreams whose HTTPS nobody asked; never
        // an HTTP upstream whose HTTPS failed.
        Tunnel,
    };
    // Up to max upstreams in service for one new client connection, in the order to try them.
    // site (SiteOf the target) matters to PerSite only.
    std::vector<ForwarderPtr> Candidates(std::size_t max, Carry carry = Carry::PlainHttp,
                                         std::string_view site = {});

    // It failed to carry a connection, or a probe of it failed: it rests (a failed probe of one
    // that rests already doubles its wait), and the requests it holds are cut short. True when it
    // has been failing for the give-up time and has just left the pool for good.
    enum class FailedIn
    {
        Traffic,
        Probe,
    };
    bool Failed(const ForwarderPtr& forwarder, FailedIn where = FailedIn::Traffic,
                Clock::time_point now = Clock::now());
    // It carried a connection.
    void Succeeded(const ForwarderPtr& forwarder);
    // A probe passed in latency: it is back in service if it rested, and the latency joins its
    // running mean.
    void Probed(const ForwarderPtr& forwarder, std::chrono::milliseconds latency,
                Clock::time_point now = Clock::now());
    // A probe ended without a verdict (the gateway is shutting the probe down): due again.
    void ProbeAbandoned(const ForwarderPtr& forwarder) { forwarder->probing = false; }
    // Those due a probe: in service once per interval, resting once their wait is over. Each is
    // marked as being probed until Probed, Failed or ProbeAbandoned.
    std::vector<ForwarderPtr> DueForProbe(Clock::time_point now = Clock::now());

    std::size_t size() const { return pool_.size(); }
    std::size_t InService() const;
    std::vector<ForwarderPtr> Resting() const;

private:
    void Sort();

    StrategyKind kind_;
    HealthPolicy health_;
    std::vector<ForwarderPtr> pool_; // fastest first
    std::size_t next_ = 0;           // rotate: where the next connection starts
};
