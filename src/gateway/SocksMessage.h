// SOCKS4 and SOCKS5 messages as bytes, for the gateway's SOCKS5 front and for upstream
// handshakes. No sockets here.
#pragma once

#include "Target.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kUserPass = 0x02;
inline constexpr std::uint8_t kNoAcceptable = 0xFF;
inline constexpr std::uint8_t kConnect = 0x01;

enum Reply : std::uint8_t
{
    kSucceeded = 0x00,
    kGeneralFailure = 0x01,
    kNotAllowed = 0x02,
    kNetworkUnreachable = 0x03,
    kHostUnreachable = 0x04,
    kConnectionRefused = 0x05,
    kTtlExpired = 0x06,
    kCommandNotSupported = 0x07,
    kAddressNotSupported = 0x08,
};

// Replies that speak of the target, not of the proxy that gave them.
bool BlamesTarget(std::uint8_t reply);

// How many address and port bytes follow a request's or reply's 4-byte head with this ATYP;
// for a domain name (3) the count after its length byte is the length plus 2. Nothing for an
// ATYP that does not exist.
std::optional<std::size_t> AddressBytes(std::uint8_t atyp, std::uint8_t domainLength);

// The target of a request: atyp and the address and port bytes after the 4-byte head (for a
// domain name, its length byte first). Nothing for an empty or unknown address.
std::optional<Target> ParseAddress(std::uint8_t atyp, std::string_view addressAndPort);

// The gateway's reply to its client. Its address field is left all zeros ("unspecified", as
// RFC 1928 allows): the reply names no address, and nothing is bound or listens by it.
std::array<std::uint8_t, 10> ReplyBytes(std::uint8_t reply);

// Client side: the greeting offering no authentication, and user/password when there are any.
std::string Greeting(bool withCredentials);
// RFC 1929; nothing when either is longer than 255 bytes.
std::optional<std::string> UserPassRequest(std::string_view user, std::string_view password);
// CONNECT to target, a host name as ATYP 3 for the upstream to resolve; nothing when too long.
std::optional<std::string> ConnectRequest(const Target& target);

} // namespace socks5

namespace socks4 {

inline constexpr std::uint8_t kGranted = 0x5A;
inline constexpr std::uint8_t kRejected = 0x5B;

// CONNECT to an IPv4 address (4 bytes, network order) with user as the user id.
std::string ConnectRequest(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                           std::string_view user);

} // namespace socks4
