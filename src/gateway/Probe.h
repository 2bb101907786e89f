// A probe of one upstream: the check address fetched through it, its answer read whole and the
// expected text looked for, as the program's check does. The pool's health rests on it.
#pragma once

#include "Forwarder.h"
#include "HttpMessage.h"
#include "Limits.h"
#include "Net.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct ProbeTarget
{
    // An http:// address is fetched and its text looked for; through an https:// address only
    // the tunnel is opened (the upstream reached it). Without an address, only the upstream's
    // port is connected to.
    std::optional<HttpRequestHead> request;
    std::optional<Target> tunnelOnly;
    std::string expect;
};

// Nothing when the address is neither http:// nor https:// (or does not read).
std::optional<ProbeTarget> ProbeTargetOf(std::string_view url, std::string expect);

// How long the probe took when it passed; nothing when it failed.
Task<std::optional<std::chrono::milliseconds>> Probe(const Forwarder& forwarder,
                                                     const ProbeTarget& target,
                                                     const GatewayLimits& limits,
                                                     std::uint16_t ownPort);
