// The parts of an entry as the source reader finds them in the text: IPv4 addresses in dotted
// decimal, IPv6 addresses, host names, ports, and user info with its percent escapes.
#pragma once

#include "CharClasses.h"
#include "VectorScan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sourcereading {

// Look-ahead bounds: every attempt reads a bounded stretch, so the pass stays linear.
inline constexpr std::size_t kMaxGap = 256;   // between an address and the port in the next field
inline constexpr std::size_t kMaxScheme = 32; // backwards from "://"
inline constexpr std::size_t kMaxUserInfo = 256; // "user:password" before the '@'
inline constexpr std::size_t kMaxHostName = 253;
inline constexpr std::size_t kMaxIpv6 = 45;

// Just after the run of digits from `i`.
inline std::size_t SkipDigits(std::u16string_view text, std::size_t i)
{
    if (i + kDigitWindow <= text.size()) {
        const unsigned length = LeadingDigits(text.data() + i).length;
        if (length < kDigitWindow)
            return i + length;
        i += kDigitWindow;
    }
    while (i < text.size() && IsDigit(text[i]))
        ++i;
    return i;
}

struct PortDigits
{
    std::size_t end = 0;    // just after the digits
    std::uint16_t port = 0; // 0 when they name no port
};

// The digits from `i` and the port they name: 1-5 digits (leading zeros read as decimal),
// 1-65535; 0 when they name none.
PortDigits ReadPortDigits(std::u16string_view text, std::size_t i);

struct DottedRun
{
    std::size_t end = 0; // just after the run of dotted numbers
    int groups = 0;
    bool valid = false; // four groups, each of 1-3 digits and at most 255
    std::uint32_t address = 0;
};

// The longest run "digits(.digits)*" from `i`, which is a digit, and the address it makes.
DottedRun ReadDotted(std::u16string_view text, std::size_t i);

// Bracket contents as inet_pton reads them (no zone id), in canonical form.
std::optional<std::string> Ipv6Text(std::u16string_view text);

// Labels of letters, digits and hyphens, 1-63 long, no hyphen at either end; at least two labels
// (a public proxy has a public name) and a last label starting with a letter, so that no URL
// parser takes the name for an IPv4 address ("1.2.3", "0x7f.1"). In lower case.
std::optional<std::string> HostNameText(std::u16string_view text);

// Userinfo characters are ASCII; "%XX" becomes its byte. Decodes into `out`, room for
// text.size() bytes; the decoded length, or -1 for a broken escape (which refuses the entry).
std::ptrdiff_t PercentDecode(std::u16string_view text, char* out);

} // namespace sourcereading
