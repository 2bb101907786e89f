// One upstream proxy of the pool and how it has fared lately.
#pragma once

#include "NetworkProtocol.h"
#include "ProxyEntry.h"

#include <cstdint>
#include <memory>
#include <string>

struct Forwarder
{
    ProxyProtocol protocol = ProxyProtocol::Http;
    std::string host; // IPv4, IPv6 without brackets, or a host name
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::int64_t latencyMs = 0;
    // HTTP upstreams only: whether it carries CONNECT tunnels, as the program's check found.
    GatewayHttps https = GatewayHttps::NotAsked;
    int failures = 0;   // in a row; a success resets it
    bool inPool = true; // false once it has left (connections in flight may still hold it)

    bool SameProxy(const Forwarder& other) const
    {
        return protocol == other.protocol && host == other.host && port == other.port;
    }
};

using ForwarderPtr = std::shared_ptr<Forwarder>;
