// An IPv4 or IPv6 address as 16 bytes (IPv4 in its IPv4-mapped form), read from text without a
// resolver: what a direct range is matched against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace routing {

struct IpAddress
{
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false; // an IPv4 address (also one an IPv6 text gave in its ::ffff: form)

    // Dotted IPv4 ("10.1.2.3") or IPv6 text ("fe80::1", brackets not included); nothing for any
    // other text, host names included.
    static std::optional<IpAddress> Parse(std::string_view text);
    static IpAddress FromV4(std::uint32_t hostOrder);
    // The text a lookup or a log takes: dotted for IPv4, RFC 5952 for IPv6.
    std::string Text() const;

    bool operator==(const IpAddress&) const = default;
};

// An address and how many leading bits of it a range keeps: 10.0.0.0/8, fc00::/7.
struct AddressRange
{
    IpAddress first;
    int prefixBits = 0; // 0-32 for IPv4, 0-128 for IPv6

    // "10.0.0.0/8", "fc00::/7", or a lone address (all its bits). Host bits below the prefix
    // must be zero, as in every routing table: "10.1.0.0/8" is a typo, not a range.
    static std::optional<AddressRange> Parse(std::string_view text);
    bool Contains(const IpAddress& address) const;
    std::string Text() const;
};

} // namespace routing
