// How long and how much the gateway allows a client and an upstream.
#pragma once

#include <chrono>
#include <cstddef>

struct GatewayLimits
{
    // A client's whole request head or SOCKS greeting must arrive within this.
    std::chrono::milliseconds clientHandshake{std::chrono::seconds(30)};
    // An upstream must connect and open the tunnel within this, or the next one is tried.
    std::chrono::milliseconds upstreamHandshake{std::chrono::seconds(10)};
    // A relayed connection with no byte either way for this long is ended.
    std::chrono::milliseconds idle{std::chrono::minutes(5)};
    std::size_t maxClients = 1024;
    std::size_t maxHead = 64 * 1024;
    int triesPerClient = 3;  // upstreams tried for one client connection
    int failuresToLeave = 3; // failures in a row that take an upstream out of the pool

    // The defaults, with the deadlines shortened by tests through the environment:
    // QUILLBOX_GATEWAY_TEST_CLIENT_MS, QUILLBOX_GATEWAY_TEST_UPSTREAM_MS and
    // QUILLBOX_GATEWAY_TEST_IDLE_MS (milliseconds). Nothing else reads them.
    static GatewayLimits FromEnvironment();
};
