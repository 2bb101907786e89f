// The program's side of one running gateway (src/gateway/): starts quillbox-gateway from its
// fixed place beside the network module, asks it to listen, hands it the pool and hears what it
// reports. Everything that waits on the gateway runs on the link's own thread; the callbacks are
// called there, and the caller passes them on to its own thread.
#pragma once

#include "GatewayPoolFile.h"
#include "SettingsFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class NetworkModuleProcess;

struct GatewayReport
{
    std::size_t poolSize = 0; // resting ones too
    // Upstreams that failed for the give-up time and left the pool for good.
    std::vector<userconfig::GatewayUpstream> left;
    std::uint64_t directConnections = 0; // opened since the gateway started
    // Those resting now: they carry nothing until a probe of theirs passes.
    std::vector<userconfig::GatewayUpstream> resting;
};

// How the gateway keeps its pool healthy: each upstream fetches the check address every probe
// interval; one that fails rests (its waits doubling) and leaves after failing for giveUp.
struct GatewayHealth
{
    std::string checkUrl;
    std::string expect;
    std::chrono::milliseconds probeInterval{std::chrono::seconds(60)};
    std::chrono::milliseconds giveUp{std::chrono::minutes(60)};
    bool operator==(const GatewayHealth&) const = default;
};

// What the gateway reaches itself instead of through the pool.
struct GatewayDirectRoutes
{
    std::string entries;                // [gateway] direct, comma-separated
    std::vector<std::string> countries; // codes; "own" already made the user's own
    bool operator==(const GatewayDirectRoutes&) const = default;
};

struct GatewayLinkCallbacks
{
    // Once: listening on these addresses ("127.0.0.1:18964 [::1]:18964") ...
    std::function<void(std::string addresses)> listening;
    // ... or not, with why (user-facing text); the link has ended then.
    std::function<void(std::string why)> failed;
    std::function<void(GatewayReport report)> reported;
    // The gateway ended without being asked to (it crashed or was killed).
    std::function<void()> lost;
};

class GatewayLink
{
public:
    // How long a starting gateway may take to greet and to answer the request to listen.
    static constexpr std::chrono::seconds kStartTimeout{10};

    // Starts at once on the link's thread; the callbacks say how it went.
    GatewayLink(std::uint16_t port, userconfig::GatewayStrategy strategy,
                GatewayLinkCallbacks callbacks);
    // Hangs up on the gateway and waits for it to end (ChildProcess::kEndGrace at most, then it
    // is killed). No callback is called any more once this runs.
    ~GatewayLink();

    GatewayLink(const GatewayLink&) = delete;
    GatewayLink& operator=(const GatewayLink&) = delete;

    // The whole pool, replacing the last one handed over; sent as soon as the gateway listens.
    void SetPool(std::vector<userconfig::GatewayUpstream> upstreams);
    // The direct routes, replacing the last; sent as soon as the gateway listens, before any
    // pool, so that no client meets a gateway without them.
    void SetDirect(GatewayDirectRoutes routes);
    // The health policy, replacing the last; sent before any pool, as the direct routes are.
    void SetHealth(GatewayHealth health);

private:
    void Run(std::uint16_t port, userconfig::GatewayStrategy strategy);
    void Serve(NetworkModuleProcess& gateway);
    void Wake();

    GatewayLinkCallbacks callbacks_;
    std::atomic<bool> stop_{false};
    int wakeFd_ = -1; // an eventfd: a new pool, or the end

    std::mutex mutex_; // guards the three below
    std::optional<std::vector<userconfig::GatewayUpstream>> pending_;
    std::optional<GatewayDirectRoutes> pendingDirect_;
    std::optional<GatewayHealth> pendingHealth_;

    std::thread thread_;
};

// Test seam, never set by the product: start the gateway from this file instead of its place
// (nullopt: that place again).
void OverrideGatewayPathForTesting(std::optional<std::string> path);
