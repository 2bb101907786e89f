// The gateway's own connection to a target the direct rules name: no upstream in between, the
// same deadline as an upstream's handshake, and never back into the gateway itself.
#pragma once

#include "Dialer.h"
#include "IpAddress.h"
#include "Net.h"
#include "Target.h"

#include <chrono>
#include <vector>

// Connected, TargetFailed (with the SOCKS5 reply that says why) or Forbidden. known: the
// target's addresses as already resolved for its route, if they were; else the name is resolved
// here.
Task<DialResult> DialDirect(tcp::socket& socket, const Target& target,
                            const std::vector<routing::IpAddress>* known,
                            std::chrono::milliseconds deadline, std::uint16_t ownPort);
