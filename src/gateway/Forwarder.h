// One upstream proxy of the pool and how it has fared lately.
#pragma once

#include "NetworkProtocol.h"
#include "ProxyEntry.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

struct Forwarder
{
    using Clock = std::chrono::steady_clock;

    ProxyProtocol protocol = ProxyProtocol::Http;
    std::string host; // IPv4, IPv6 without brackets, or a host name
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    // The mean of the last probes (the check's figure until the first probe).
    std::int64_t latencyMs = 0;
    // HTTP upstreams only: whether it carries CONNECT tunnels, as the program's check found.
    GatewayHttps https = GatewayHttps::NotAsked;
    bool inPool = true; // false once it has left (connections in flight may still hold it)

    // Health. A failing upstream rests: it carries nothing until a probe passes after its wait.
    bool resting = false;
    int restRounds = 0; // failed rounds in a row; each doubles the wait, up to kLongestRest
    std::optional<Clock::time_point> failingSince;
    Clock::time_point nextProbe{}; // resting: when it may be tried again
    bool probing = false;          // a probe of it is under way

    // Requests held here waiting for their answer to start, each as what cuts it short (emptied
    // once called): when the upstream goes to rest they go on to the next upstream at once
    // instead of waiting out their deadline.
    std::list<std::function<void()>> held;

    // The last probes' latencies, for the running mean.
    static constexpr std::size_t kLatencySamples = 10;
    std::array<std::int64_t, kLatencySamples> samples{};
    std::size_t sampleCount = 0;
    std::size_t nextSample = 0;

    bool SameProxy(const Forwarder& other) const
    {
        return protocol == other.protocol && host == other.host && port == other.port;
    }
    // "socks5 127.0.0.1:1080": for the hash of per-site and the gateway's log.
    std::string Name() const;
};

using ForwarderPtr = std::shared_ptr<Forwarder>;
