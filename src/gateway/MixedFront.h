// One client connection on the gateway's port: its first byte tells SOCKS5 (0x05) from HTTP;
// then the target, the upstreams in the pool's order, and the relay.
#pragma once

#include "GatewayState.h"
#include "Net.h"

Task<void> ServeClient(tcp::socket client, GatewayState& state);
