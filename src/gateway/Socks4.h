// SOCKS4 to an upstream. It carries IPv4 addresses only, so a host name is resolved here.
#pragma once

#include "Dialer.h"
#include "Net.h"

#include <array>

// The target's IPv4 address into address: Connected when there is one, Skipped for an IPv6
// target, TargetFailed when the name does not resolve to IPv4, Forbidden when it is the gateway.
Task<DialOutcome> ResolveForSocks4(tcp::resolver& resolver, const Target& target,
                                   std::uint16_t ownPort, std::array<std::uint8_t, 4>& address);

Task<DialResult> Socks4ClientHandshake(tcp::socket& upstream, const Forwarder& forwarder,
                                       const std::array<std::uint8_t, 4>& address,
                                       std::uint16_t port);
