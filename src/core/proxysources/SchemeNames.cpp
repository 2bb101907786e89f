#include "SchemeNames.h"

#include "CharClasses.h"

#include <cstddef>
#include <cstdint>

namespace sourcereading {

namespace {

// Up to seven lower-case ASCII letters and digits in one word, the first in the lowest byte.
constexpr std::uint64_t SchemeWord(std::string_view name)
{
    std::uint64_t word = 0;
    for (std::size_t k = name.size(); k-- > 0;)
        word = word << 8 | static_cast<unsigned char>(name[k]);
    return word;
}

} // namespace

std::optional<ProxyProtocol> ProtocolOfScheme(std::u16string_view scheme)
{
    if (scheme.size() > 7)
        return std::nullopt;
    std::uint64_t word = 0;
    for (std::size_t k = scheme.size(); k-- > 0;) {
        if (scheme[k] >= 128)
            return std::nullopt;
        word = word << 8 | static_cast<unsigned char>(AsciiLower(scheme[k]));
    }
    switch (word) {
    case SchemeWord("http"):
    case SchemeWord("https"):
        return ProxyProtocol::Http;
    case SchemeWord("socks4"):
    case SchemeWord("socks4a"):
        return ProxyProtocol::Socks4;
    case SchemeWord("socks5"):
    case SchemeWord("socks5h"):
        return ProxyProtocol::Socks5;
    default:
        return std::nullopt;
    }
}

} // namespace sourcereading
