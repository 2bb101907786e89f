// Where a client wants to go, and the loopback rules around the gateway's own port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Target
{
    std::string host; // IPv4, IPv6 without brackets, or a host name as the client gave it
    std::uint16_t port = 0;
};

enum class HostKind
{
    IPv4,
    IPv6,
    Name,
};

HostKind KindOf(std::string_view host);

// Whether a client's target host names this machine, so that connecting to it could come back
// into the gateway: 127/8, also the all-zeros 0/8 (a connect to it lands on this machine), in any
// form a resolver reads; ::1 and the unspecified IPv6 address, their IPv4-mapped forms,
// "localhost" and any name under ".localhost". Used to refuse such targets; the gateway itself
// listens on 127.0.0.1 and ::1 only (Listener).
bool IsLoopbackHost(std::string_view host);

// True when reaching host:port would come back into the gateway listening on ownPort.
inline bool IsGatewayItself(std::string_view host, std::uint16_t port, std::uint16_t ownPort)
{
    return port == ownPort && IsLoopbackHost(host);
}

// "host:port" or "[v6]:port" (a CONNECT target); the port must be there and 1-65535.
std::optional<Target> ParseAuthority(std::string_view authority);
// "host[:port]" or "[v6][:port]" with defaultPort when there is none.
std::optional<Target> ParseAuthority(std::string_view authority, std::uint16_t defaultPort);

// "host:port", an IPv6 host in brackets.
std::string AuthorityOf(const Target& target);
