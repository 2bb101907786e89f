/*
 * Reads, prints and compares IPv4 and IPv6 addresses in one 16-byte form. An IPv4 address sits in
 * the last four bytes behind a fixed 12-byte prefix, so the range code counts its prefix bits from
 * bit 96 and one bit comparison serves both families. The v4 flag keeps the families apart and
 * picks the width, 32 or 128.
 */
#include "IpAddress.h"

#include <arpa/inet.h>
#include <charconv>
#include <netinet/in.h>

namespace routing {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasMappedPrefix(const std::array<std::uint8_t, 16>& bytes)
{
    for (std::size_t i = 0; i < kMappedPrefix.size(); ++i)
        if (bytes[i] != kMappedPrefix[i])
            return false;
    return true;
}

} // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text)
{
    // inet_pton wants a terminated string; anything this long is no address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    char terminated[INET6_ADDRSTRLEN] = {};
    // copy() adds no terminator; the zeroed buffer supplies it, and the length check above leaves
    // room for it.
    text.copy(terminated, text.size());
    IpAddress address;
    in_addr v4{};
    // inet_pton, not inet_aton: "10.1" and "167772161" are names to a proxy, never addresses.
    if (::inet_pton(AF_INET, terminated, &v4) == 1)
        return FromV4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated, &v6) != 1)
        return std::nullopt;
    std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), address.bytes.begin());
    address.v4 = HasMappedPrefix(address.bytes);
    return address;
}

IpAddress IpAddress::FromV4(std::uint32_t hostOrder)
{
    IpAddress address;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
    // Highest byte first: 0x0A010203 puts 10 in byte 12 and 3 in byte 15.
    for (int i = 0; i < 4; ++i)
        address.bytes[12 + i] = static_cast<std::uint8_t>(hostOrder >> (24 - 8 * i));
    address.v4 = true;
    return address;
}

std::string IpAddress::Text() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (v4)
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

std::optional<AddressRange> AddressRange::Parse(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const auto address = IpAddress::Parse(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    const int width = address->v4 ? 32 : 128;
    // Without a slash the full width stands, so the range is that one address.
    AddressRange range{*address, width};
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        int value = -1;
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
        if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || value < 0 ||
            value > width)
            return std::nullopt;
        range.prefixBits = value;
    }
    // The bits below the prefix must be zero.
    const int kept = range.prefixBits + (address->v4 ? 96 : 0);
    for (int bit = kept; bit < 128; ++bit)
        if (address->bytes[bit / 8] & (0x80 >> (bit % 8)))
            return std::nullopt;
    return range;
}

bool AddressRange::Contains(const IpAddress& address) const
{
    if (address.v4 != first.v4)
        return false;
    const int kept = prefixBits + (first.v4 ? 96 : 0);
    const int whole = kept / 8;
    for (int i = 0; i < whole; ++i)
        if (address.bytes[i] != first.bytes[i])
            return false;
    // A full-width range has to end here: whole is then 16, one past the last byte.
    if (kept % 8 == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - kept % 8));
    return (address.bytes[whole] & mask) == (first.bytes[whole] & mask);
}

std::string AddressRange::Text() const
{
    const int width = first.v4 ? 32 : 128;
    return prefixBits == width ? first.Text() : first.Text() + "/" + std::to_string(prefixBits);
}

} // namespace routing
