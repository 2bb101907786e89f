// SOCKS5: the gateway's own front (no authentication, CONNECT only) and the handshake with a
// SOCKS5 upstream (with RFC 1929 user and password when it has them).
#pragma once

#include "Dialer.h"
#include "Net.h"

#include <optional>
#include <string>

struct Socks5Request
{
    Target target;
    std::string early; // bytes the client sent on without waiting for our reply
};

// Reads the greeting and the request after the version byte the front has read. Answers a
// greeting it cannot serve, or a request other than CONNECT, itself and gives nothing.
Task<std::optional<Socks5Request>> ReadSocks5Request(tcp::socket& client);

Task<DialResult> Socks5ClientHandshake(tcp::socket& upstream, const Forwarder& forwarder,
                                       const Target& target);
