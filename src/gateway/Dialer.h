// Opens a connection to a target through one upstream: connects to it and runs the handshake of
// its protocol within the upstream deadline.
#pragma once

#include "Forwarder.h"
#include "Net.h"
#include "SocksMessage.h"
#include "Target.h"

#include <cstdint>
#include <string>

enum class DialOutcome
{
    Connected,
    UpstreamFailed, // unreachable, too slow, garbage, refused us: counts against the upstream
    TargetFailed,   // the upstream works but could not reach the target: not its fault
    Skipped,        // this upstream cannot carry the target (an IPv6 target through SOCKS4)
    Forbidden,      // the target turned out to be the gateway itself
};

struct DialResult
{
    DialOutcome outcome = DialOutcome::UpstreamFailed;
    std::uint8_t socksReply = socks5::kGeneralFailure; // for the client of the SOCKS5 front
    std::string leftover; // bytes the upstream sent after its answer (already from the target)
};

struct DialRequest
{
    Target target;
    bool tunnel = true; // false: an HTTP upstream gets the client's request as it is, no CONNECT
    std::chrono::milliseconds deadline{};
    std::uint16_t ownPort = 0;
};

Task<DialResult> Dial(tcp::socket& upstream, const Forwarder& forwarder,
                      const DialRequest& request);

// Reads until buffer holds at least count bytes; false on an error or the end of the stream.
Task<bool> ReadAtLeast(tcp::socket& socket, std::string& buffer, std::size_t count);
