/*
 * Turns stretches of UTF-16 text into addresses, ports, host names and decoded user info for the
 * source reader. Dotted runs and ports are read from a given index and report where they end, so
 * the caller can go on from there even when the value is refused; the other readers take a piece
 * already cut out and accept or refuse it whole. The fast paths for dotted runs and ports give up
 * on unusual input and leave the answer to a plain loop. No state is kept between calls.
 */
#include "AddressReading.h"

#include <arpa/inet.h>

namespace sourcereading {

namespace {

// The longest run "digits(.digits)*" from `i`, which is a digit; one pass over the digits.
DottedRun ReadDottedLoop(std::u16string_view text, std::size_t i)
{
    DottedRun run;
    const std::size_t n = text.size();
    bool octetsFit = true;
    while (true) {
        const std::size_t start = i;
        unsigned value = 0; // wraps on long runs, which are refused by their length
        while (i < n && IsDigit(text[i])) {
            value = value * 10 + static_cast<unsigned>(text[i] - u'0');
            ++i;
        }
        ++run.groups;
        // The length test must stand beside the value test: a long run can wrap to a small value,
        // and "0001" is refused although its value is 1.
        octetsFit = octetsFit && i - start <= 3 && value <= 255;
        run.address = (run.address << 8) | (value & 0xFF);
        // The dot is consumed only when a digit follows, so "1.2.3.4." ends before its last dot
        // and the caller still sees it.
        if (i + 1 < n && text[i] == u'.' && IsDigit(text[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    run.end = i;
    run.valid = run.groups == 4 && octetsFit;
    return run;
}

int HexValue(char16_t c)
{
    if (IsDigit(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

PortDigits ReadPortDigits(std::u16string_view text, std::size_t i)
{
    if (i + kDigitWindow <= text.size()) {
        const ShortDigits run = LeadingDigits(text.data() + i);
        // A run that fills the window may go on past it, so only a shorter one is settled here;
        // the loop below starts again from the first digit.
        if (run.length < kDigitWindow) {
            const bool fits = run.length <= 5 && run.value <= 65535;
            return {i + run.length,
                    fits ? static_cast<std::uint16_t>(run.value) : std::uint16_t{0}};
        }
    }
    const std::size_t start = i;
    unsigned value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Digits past the fifth move the end but not the value, which therefore cannot overflow:
        // "123456" stops at 12345, is refused by its length, and the end lies after all six
        // digits.
        if (i - start < 5)
            value = value * 10 + static_cast<unsigned>(text[i] - u'0');
    }
    const bool fits = i - start <= 5 && value <= 65535;
    return {i, fits ? static_cast<std::uint16_t>(value) : std::uint16_t{0}};
}

// As ReadDottedLoop, faster for the common case, a valid address with room after it: from the
// lanes where SSE2 is there, else with octet lengths found without branches (mispredicted on
// every address otherwise); either is checked once and falls back to the loop.
DottedRun ReadDotted(std::u16string_view text, std::size_t i)
{
#if defined(QUILLBOX_SOURCES_SSE2)
    if (i <= text.size() && text.size() - i >= 19) { // each octet is read three units long
        const std::optional<DottedLanes> lanes = ReadDottedLanes(text.data() + i);
        if (!lanes)
            return ReadDottedLoop(text, i);
        DottedRun run;
        run.end = i + lanes->end;
        run.groups = 4;
        run.valid = true;
        run.address = lanes->address;
        return run;
    }
#endif
    constexpr std::size_t kLongest = 4 * 4 + 4; // four octets with dots, a fourth digit, ".d"
    if (text.size() - i < kLongest)
        return ReadDottedLoop(text, i);
    const char16_t* const units = text.data();
    // Numbers, dates and times ("2024", "10") have no dot within four units: straight to the loop.
    if (!((units[i + 1] == u'.') | (units[i + 2] == u'.') | (units[i + 3] == u'.')))
        return ReadDottedLoop(text, i);
    std::size_t p = i;
    std::uint32_t address = 0;
    bool valid = true;
    for (int group = 0; group < 4; ++group) {
        const unsigned d0 = static_cast<unsigned>(units[p]) - u'0';
        const unsigned d1 = static_cast<unsigned>(units[p + 1]) - u'0';
        const unsigned d2 = static_cast<unsigned>(units[p + 2]) - u'0';
        const unsigned d3 = static_cast<unsigned>(units[p + 3]) - u'0';
        const unsigned two = d1 < 10 ? 1 : 0;
        // Each flag needs the one before it, so in "1.2" the 2 after the dot is not counted into
        // the first octet.
        const unsigned three = two & (d2 < 10 ? 1 : 0);
        const unsigned four = three & (d3 < 10 ? 1 : 0);
        unsigned value = d0;
        // A missing digit multiplies by 1 and adds 0, a present one multiplies by 10 and adds
        // itself: "192" goes 1, 19, 192, while "7." stays 7.
        value = value * (1 + 9 * two) + d1 * two;
        value = value * (1 + 9 * three) + d2 * three;
        valid &= (d0 < 10) & (four == 0) & (value <= 255);
        address = address << 8 | (value & 0xFF);
        p += 1 + two + three;
        if (group < 3) {
            valid &= units[p] == u'.';
            ++p;
        }
    }
    valid &= !((units[p] == u'.') & IsDigit(units[p + 1])); // no fifth group
    // The loop reads the run again because callers need the true end and group count of a refused
    // run as well, to step over it and to tell a date from a bad address.
    if (!valid)
        return ReadDottedLoop(text, i);
    DottedRun run;
    run.end = p;
    run.groups = 4;
    run.valid = true;
    run.address = address;
    return run;
}

std::optional<std::string> Ipv6Text(std::u16string_view text)
{
    if (text.empty() || text.size() > kMaxIpv6)
        return std::nullopt;
    char narrow[kMaxIpv6 + 1];
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char16_t c = text[k];
        // Letting only these ASCII units through keeps the narrowing below lossless, and keeps out
        // a zero unit, which would end the C string early, and the '%' of a zone id.
        if (!(IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' ||
              c == u'.'))
            return std::nullopt;
        narrow[k] = static_cast<char>(c);
    }
    narrow[text.size()] = '\0';
    in6_addr address{};
    if (inet_pton(AF_INET6, narrow, &address) != 1)
        return std::nullopt;
    char canonical[INET6_ADDRSTRLEN];
    // Writing the parsed bytes back gives different spellings of one address the same text, so
    // "2001:DB8:0::1" and "2001:db8::1" compare equal as duplicates.
    if (inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr)
        return std::nullopt;
    return std::string(canonical);
}

std::optional<std::string> HostNameText(std::u16string_view text)
{
    if (text.empty() || text.size() > kMaxHostName)
        return std::nullopt;
    std::string name;
    name.reserve(text.size());
    std::size_t labelStart = 0;
    int labels = 0;
    // One step past the last unit closes the final label by the same checks as a dot does.
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k == text.size() || text[k] == u'.') {
            const std::size_t length = k - labelStart;
            // The zero length is tested first: after a trailing dot, labelStart equals the text's
            // size and must not be read.
            if (length == 0 || length > 63 || text[labelStart] == u'-' || text[k - 1] == u'-')
                return std::nullopt;
            ++labels;
            if (k < text.size()) {
                name += '.';
                labelStart = k + 1;
            }
            continue;
        }
        if (!(IsAlnum(text[k]) || text[k] == u'-'))
            return std::nullopt;
        name += AsciiLower(text[k]);
    }
    // labelStart still points at the last label here, as only a dot moves it.
    if (labels < 2 || !IsAlpha(text[labelStart]))
        return std::nullopt;
    return name;
}

std::ptrdiff_t PercentDecode(std::u16string_view text, char* out)
{
    std::ptrdiff_t length = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        char byte = static_cast<char>(text[k]);
        if (text[k] == u'%') {
            // Both hex digits must lie inside the text: "%4" is refused, "%41" gives the byte
            // 0x41.
            if (k + 2 >= text.size())
                return -1;
            const int high = HexValue(text[k + 1]);
            const int low = HexValue(text[k + 2]);
            if (high < 0 || low < 0)
                return -1;
            byte = static_cast<char>(high * 16 + low);
            k += 2;
        }
        out[length++] = byte;
    }
    return length;
}

} // namespace sourcereading
