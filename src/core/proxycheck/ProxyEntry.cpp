/*
 * Writes a proxy as text for lists and for other programs. ProxyUrl puts the scheme before
 * HostPort, which joins the encoded credentials to the output of AppendHostPort. The helpers
 * append to the caller's string and leave what it already holds.
 */
#include "ProxyEntry.h"

#include "ProxyListKind.h"

ProxyProtocol ProtocolOf(ProxyListKind kind)
{
    switch (kind) {
    case ProxyListKind::Http:
        return ProxyProtocol::Http;
    case ProxyListKind::Socks4:
        return ProxyProtocol::Socks4;
    case ProxyListKind::Socks5:
        return ProxyProtocol::Socks5;
    }
    return ProxyProtocol::Http;
}

std::u16string TypeText(ProxyProtocol protocol)
{
    std::u16string text;
    // Derived from the URL scheme, so the two names cannot drift apart; digits pass unchanged.
    for (const char c : SchemeOf(protocol))
        text += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

std::string_view SchemeOf(ProxyProtocol protocol)
{
    switch (protocol) {
    case ProxyProtocol::Http:
        return "http";
    case ProxyProtocol::Socks4:
        return "socks4";
    case ProxyProtocol::Socks5:
        return "socks5";
    }
    return "http";
}

void AppendPercentEncoded(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        // As a signed char, a byte from 0x80 up could be negative and index outside kHex. '@' is
        // 0x40 and becomes "%40".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
}

void AppendHostPort(std::string& out, std::string_view host, std::uint16_t port)
{
    // The brackets keep the address's own colons apart from the one before the port.
    const bool ipv6 = host.find(':') != std::string_view::npos;
    if (ipv6)
        out += '[';
    out += host;
    if (ipv6)
        out += ']';
    out += ':';
    out += std::to_string(port);
}

std::string HostPort(const ProxyEntry& entry)
{
    std::string text;
    // Eight covers two brackets, the colon and a five-digit port; credentials may make the string
    // grow.
    text.reserve(entry.host.size() + 8);
    // A user alone gives "user@", a password alone ":password@".
    if (!entry.user.empty() || !entry.password.empty()) {
        AppendPercentEncoded(text, entry.user);
        if (!entry.password.empty()) {
            text += ':';
            AppendPercentEncoded(text, entry.password);
        }
        text += '@';
    }
    AppendHostPort(text, entry.host, entry.port);
    return text;
}

std::string ProxyUrl(ProxyProtocol protocol, const ProxyEntry& entry)
{
    std::string url(SchemeOf(protocol));
    url += "://";
    url += HostPort(entry);
    return url;
}
