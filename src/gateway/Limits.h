// How long and how much the gateway allows a client and an upstream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct GatewayLimits
{
    // A client's whole request head or SOCKS greeting must arrive within this.
    std::chrono::milliseconds clientHandshake{std::chrono::seconds(30)};
    // An upstream must connect and open the tunnel within this, or the next one is tried. The
    // most: an upstream measured fast gets less (UpstreamDeadline).
    std::chrono::milliseconds upstreamHandshake{std::chrono::seconds(10)};
    // The least an upstream gets, however fast it was measured.
    std::chrono::milliseconds shortestHandshake{std::chrono::seconds(2)};
    // A plain request's answer must start within this once the request is out; else the
    // upstream counts as failed (and a request that may be sent again goes to the next one).
    std::chrono::milliseconds answerStart{std::chrono::seconds(30)};
    // A probe through an upstream must be answered whole within this.
    std::chrono::milliseconds probe{std::chrono::seconds(10)};
    // A relayed connection with no byte either way for this long is ended.
    std::chrono::milliseconds idle{std::chrono::minutes(5)};
    std::size_t maxClients = 1024;
    std::size_t maxHead = 64 * 1024;
    int triesPerClient = 3; // upstreams tried for one client connection

    // The handshake deadline of an upstream whose mean latency is latencyMs: a few times that,
    // within shortestHandshake and upstreamHandshake, so that a silent upstream costs the client
    // little.
    std::chrono::milliseconds UpstreamDeadline(std::int64_t latencyMs) const;

    // The defaults, with the deadlines shortened by tests through the environment:
    // QUILLBOX_GATEWAY_TEST_CLIENT_MS, QUILLBOX_GATEWAY_TEST_UPSTREAM_MS,
    // QUILLBOX_GATEWAY_TEST_ANSWER_MS and QUILLBOX_GATEWAY_TEST_IDLE_MS (milliseconds); a shorter
    // upstream deadline shortens the least one with it. Nothing else reads them.
    static GatewayLimits FromEnvironment();
};
