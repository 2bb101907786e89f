// The pool of upstreams and the order in which a new client connection tries them.
#pragma once

#include "Forwarder.h"

#include <cstddef>
#include <vector>

enum class StrategyKind
{
    Fastest = 0, // lowest latency first, the next on failure
    Rotate = 1,  // each new client connection starts at the next upstream
};

class UpstreamPool
{
public:
    UpstreamPool(StrategyKind kind, int failuresToLeave)
        : kind_(kind), failuresToLeave_(failuresToLeave)
    {}

    // Replaces the pool. An upstream that was already in it keeps its count of failures.
    void Replace(std::vector<Forwarder> entries);
    // What a client connection needs its upstream to carry.
    enum class Carry
    {
        PlainHttp, // a plain http:// request: any upstream
        // The client's own bytes (a CONNECT, a SOCKS client), usually TLS: SOCKS upstreams and
        // HTTP upstreams whose HTTPS works, then HTTP upstreams whose HTTPS nobody asked; never
        // an HTTP upstream whose HTTPS failed.
        Tunnel,
    };
    // Up to max upstreams for one new client connection, in the order to try them.
    std::vector<ForwarderPtr> Candidates(std::size_t max, Carry carry = Carry::PlainHttp);
    // Counts a failure; true when it has just taken the upstream out of the pool.
    bool Failed(const ForwarderPtr& forwarder);
    void Succeeded(const ForwarderPtr& forwarder);

    std::size_t size() const { return pool_.size(); }

private:
    StrategyKind kind_;
    int failuresToLeave_;
    std::vector<ForwarderPtr> pool_; // fastest first
    std::size_t next_ = 0;           // rotate: where the next connection starts
};
