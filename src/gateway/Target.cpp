/*
 * Splits "host:port" text into a Target and writes it back, and sorts hosts into IPv4, IPv6 and
 * names. Both ParseAuthority forms go through Parse, which differs only in whether a missing port
 * is allowed. KindOf accepts strict address forms only, while IsLoopbackHost reads looser ones
 * too, so a host can be a Name to the first and still loopback to the second.
 */
#include "Target.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstring>
#include <netinet/in.h>

HostKind KindOf(std::string_view host)
{
    if (host.find('\0') != std::string_view::npos)
        return HostKind::Name; // never an address, whatever comes before the NUL
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return HostKind::IPv4;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return HostKind::IPv6;
    return HostKind::Name;
}

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool EndsWith(std::string_view text, std::string_view end)
{
    // The size check comes first: with a shorter text the subtraction would wrap and substr would
    // throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

} // namespace

bool IsLoopbackHost(std::string_view host)
{
    const std::string text(host);
    // inet_aton also reads the short and numeric forms ("127.1", "2130706433") that resolvers
    // take. A connect to the all-zeros addresses lands on this machine as well, so they are
    // refused as targets too.
    in_addr v4{};
    if (::inet_aton(text.c_str(), &v4) != 0) {
        // In host order the first octet is the top byte: 2130706433 is 0x7F000001, which gives
        // 127.
        const auto first = ntohl(v4.s_addr) >> 24;
        return first == 127 || first == 0;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && (v6.s6_addr[12] == 127 || v6.s6_addr[12] == 0));
    std::string name = Lower(host);
    // A fully qualified "localhost." is the same name, so one final dot is dropped before
    // comparing.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name == "localhost" || EndsWith(name, ".localhost");
}

namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "443x" stops early, "70000" is over the range, and a number
    // too large for unsigned sets error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A host as it may stand in a request: no spaces, controls, slashes or user information.
bool PlainHost(std::string_view host)
{
    if (host.empty() || host.size() > 255)
        return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '/' && c != '@' && c != '\\' && c != '?' && c != '#';
    });
}

std::optional<Target> Parse(std::string_view authority, std::optional<std::uint16_t> defaultPort)
{
    Target target;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[::1]:8080" close is 4, so the host is "::1" and rest is ":8080". Brackets around
        // anything but IPv6 are refused.
        target.host = std::string(authority.substr(1, close - 1));
        if (KindOf(target.host) != HostKind::IPv6)
            return std::nullopt;
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.rfind(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            rest = authority.substr(colon);
        // A colon left in the host means several were given, as in a bare "::1", where host and
        // port cannot be told apart.
        if (!PlainHost(target.host) || target.host.find(':') != std::string::npos)
            return std::nullopt;
    }
    if (rest.empty()) {
        // Only a missing colon brings in the default: "host:" leaves ":" in rest and fails in
        // ParsePort.
        if (!defaultPort)
            return std::nullopt;
        target.port = *defaultPort;
        return target;
    }
    if (rest.front() != ':')
        return std::nullopt;
    const auto port = ParsePort(rest.substr(1));
    if (!port)
        return std::nullopt;
    target.port = *port;
    return target;
}

} // namespace

std::optional<Target> ParseAuthority(std::string_view authority)
{
    return Parse(authority, std::nullopt);
}

std::optional<Target> ParseAuthority(std::string_view authority, std::uint16_t defaultPort)
{
    return Parse(authority, defaultPort);
}

std::string AuthorityOf(const Target& target)
{
    std::string text;
    // Without brackets the address's own colons would run into the port, and Parse would refuse
    // the result.
    if (KindOf(target.host) == HostKind::IPv6)
        text = "[" + target.host + "]";
    else
        text = target.host;
    return text + ":" + std::to_string(target.port);
}
