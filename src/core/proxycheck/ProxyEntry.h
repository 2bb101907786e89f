// One proxy as the check sees it, and the two text forms other programs take for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class ProxyListKind;

// The protocol a proxy speaks. Each list tab holds proxies of one protocol.
enum class ProxyProtocol
{
    Http,
    Socks4,
    Socks5,
};

// The protocol a number read from elsewhere (a frame, a file) stands for; nothing for a number
// that is none of them.
inline std::optional<ProxyProtocol> ProxyProtocolOf(std::int32_t value)
{
    if (value < static_cast<std::int32_t>(ProxyProtocol::Http) ||
        value > static_cast<std::int32_t>(ProxyProtocol::Socks5))
        return std::nullopt;
    return static_cast<ProxyProtocol>(value);
}

// The HTTP list holds HTTP proxies, the SOCKS4 and SOCKS5 lists theirs.
ProxyProtocol ProtocolOf(ProxyListKind kind);

// "HTTP", "SOCKS4", "SOCKS5": the protocol as a list's type column names it.
std::u16string TypeText(ProxyProtocol protocol);

// "http", "socks4", "socks5": the scheme of a proxy URL as curl, browsers and proxychains read it.
std::string_view SchemeOf(ProxyProtocol protocol);

struct ProxyEntry
{
    // IPv4 in dotted decimal (leading zeros dropped: URL parsers read them as octal), IPv6 in its
    // canonical form without brackets, or an ASCII host name in lower case.
    std::string host;
    std::uint16_t port = 0;  // 1-65535
    std::u16string type;     // the list's type column, as printed
    std::u16string location; // the list's location column, as printed (may be empty)
    std::string user{};      // credentials the list gives ("user:password@host"), decoded
    std::string password{};
};

// "203.0.113.5:1081"; an IPv6 address is bracketed: "[2001:db8::1]:8080"; credentials come
// first, percent-encoded: "user:pass@203.0.113.5:1081".
std::string HostPort(const ProxyEntry& entry);

// "socks5://203.0.113.5:1081", with credentials as in HostPort.
std::string ProxyUrl(ProxyProtocol protocol, const ProxyEntry& entry);

// Appends "host:port", an IPv6 host in brackets.
void AppendHostPort(std::string& out, std::string_view host, std::uint16_t port);

// Appends text with every byte but letters, digits and - . _ ~ percent-encoded (RFC 3986's
// unreserved characters): safe in a URL's user information and in a list's address column.
void AppendPercentEncoded(std::string& out, std::string_view text);
