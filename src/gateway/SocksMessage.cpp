/*
 * Turns SOCKS messages into bytes and back, keeping no state between calls. When reading, the
 * address type in a 4-byte head goes to AddressBytes, which tells how much more to read, and
 * ParseAddress makes a Target of those bytes or refuses them. When writing, the SOCKS5 builders
 * give nothing if a value does not fit its one-byte length field. Ports go high byte first both
 * ways.
 */
#include "SocksMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace socks5 {

bool BlamesTarget(std::uint8_t reply)
{
    return reply == kNetworkUnreachable || reply == kHostUnreachable ||
           reply == kConnectionRefused || reply == kTtlExpired;
}

std::optional<std::size_t> AddressBytes(std::uint8_t atyp, std::uint8_t domainLength)
{
    switch (atyp) {
    case 1:
        return 4 + 2;
    case 4:
        return 16 + 2;
    case 3:
        // The length byte itself is not counted: an 11-letter name gives 13 here, while
        // ParseAddress wants 14 bytes, with the length byte in front.
        return std::size_t{domainLength} + 2;
    default:
        return std::nullopt;
    }
}

std::optional<Target> ParseAddress(std::uint8_t atyp, std::string_view bytes)
{
    Target target;
    std::string_view address;
    if (atyp == 1 && bytes.size() == 6) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
        target.host = text;
        address = bytes.substr(0, 4);
    } else if (atyp == 4 && bytes.size() == 18) {
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
        target.host = text;
        address = bytes.substr(0, 16);
    } else if (atyp == 3 && !bytes.empty() &&
               bytes.size() == static_cast<unsigned char>(bytes[0]) + 3u && bytes[0] != 0) {
        // For example.com:443 the bytes are 0x0B, the 11 letters, then 0x01 0xBB: 14 in all, and
        // taking off 3 leaves the name.
        target.host = std::string(bytes.substr(1, bytes.size() - 3));
        for (const char c : target.host) {
            // Bytes from 0x80 up pass; without the cast they could be negative and count as
            // controls.
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
                return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    const auto high = static_cast<unsigned char>(bytes[bytes.size() - 2]);
    const auto low = static_cast<unsigned char>(bytes[bytes.size() - 1]);
    target.port = static_cast<std::uint16_t>((high << 8) | low);
    if (target.port == 0)
        return std::nullopt;
    return target;
}

std::array<std::uint8_t, 10> ReplyBytes(std::uint8_t reply)
{
    return {kVersion, reply, 0, 1, 0, 0, 0, 0, 0, 0};
}

std::string Greeting(bool withCredentials)
{
    std::string out{static_cast<char>(kVersion)};
    if (withCredentials)
        out += {2, static_cast<char>(kNoAuth), static_cast<char>(kUserPass)};
    else
        out += {1, static_cast<char>(kNoAuth)};
    return out;
}

std::optional<std::string> UserPassRequest(std::string_view user, std::string_view password)
{
    if (user.size() > 255 || password.size() > 255)
        return std::nullopt;
    // The braces make a string of two characters, version 1 and the user's length, not a repeat
    // count.
    std::string out{1, static_cast<char>(user.size())};
    out += user;
    out += static_cast<char>(password.size());
    out += password;
    return out;
}

std::optional<std::string> ConnectRequest(const Target& target)
{
    std::string out{static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
    // The text decides the type: a domain name that spells an IPv4 address goes out as ATYP 1.
    // KindOf has already parsed the same text, so inet_pton cannot fail below.
    switch (KindOf(target.host)) {
    case HostKind::IPv4: {
        in_addr address{};
        ::inet_pton(AF_INET, target.host.c_str(), &address);
        out += '\x01';
        out.append(reinterpret_cast<const char*>(&address), 4);
        break;
    }
    case HostKind::IPv6: {
        in6_addr address{};
        ::inet_pton(AF_INET6, target.host.c_str(), &address);
        out += '\x04';
        out.append(reinterpret_cast<const char*>(&address), 16);
        break;
    }
    case HostKind::Name:
        if (target.host.empty() || target.host.size() > 255)
            return std::nullopt;
        out += '\x03';
        out += static_cast<char>(target.host.size());
        out += target.host;
        break;
    }
    out += static_cast<char>(target.port >> 8);
    out += static_cast<char>(target.port & 0xFF);
    return out;
}

} // namespace socks5

namespace socks4 {

std::string ConnectRequest(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                           std::string_view user)
{
    std::string out{4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    out.append(reinterpret_cast<const char*>(address.data()), 4);
    // A NUL ends this field, so the user is cut at its first one; without any, find gives npos and
    // all of it goes in.
    out += user.substr(0, user.find('\0'));
    out += '\0';
    return out;
}

} // namespace socks4
