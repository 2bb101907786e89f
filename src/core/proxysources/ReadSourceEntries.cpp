#include "ReadSourceEntries.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

// Every x86-64 processor has SSE2; other processors take the plain loop.
// QUILLBOX_SCALAR_SCAN forces the plain loop, so that its tests run here too.
#if defined(__SSE2__) && !defined(QUILLBOX_SCALAR_SCAN)
#define QUILLBOX_SOURCES_SSE2 1
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace {

// Look-ahead bounds: every attempt reads a bounded stretch, so the pass stays linear.
constexpr std::size_t kMaxGap = 256;      // between an address and the port in the next field
constexpr std::size_t kMaxScheme = 32;    // backwards from "://"
constexpr std::size_t kMaxUserInfo = 256; // "user:password" before the '@'
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxIpv6 = 45;

// A long text is read in stretches, each at least kMinPartUnits long, on up to kMaxThreads
// threads, kPartsPerThread stretches a thread so that the threads end at about the same time.
constexpr std::size_t kMinPartUnits = 1 << 18;
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kPartsPerThread = 4;
// How far past its start a stretch keeps its stops for the reading before it to join: beyond
// the longest look-ahead of one stop (a gap, a login), so that the two meet at once.
constexpr std::size_t kJoinWindow = 4096;

// ASCII classes, one table lookup each: the reader asks several per unit of text.
enum CharClass : std::uint16_t
{
    kDigit = 1 << 0,
    kAlpha = 1 << 1,
    kGluesBefore = 1 << 2,    // with letters and digits: makes a token of what precedes
    kUserInfo = 1 << 3,       // RFC 3986 userinfo without the field-ending sub-delimiters
    kGap = 1 << 4,            // between an address and its port in the next field (ASCII units)
    kJoiner = 1 << 5,         // . - : @ % + ~
    kAddressJoiner = 1 << 6,  // after an address a colon starts its port
    kFieldJoiner = 1 << 7,    // a port in the next field is also no port before a slash
    kSchemeChar = 1 << 8,     // letters, digits and + . -
    kAuthorityExtra = 1 << 9, // @ [ ]
    kHostChar = 1 << 10,      // letters, digits and . -
    kDotted = 1 << 11,        // digits and .
};

constexpr std::array<std::uint16_t, 128> kClasses = [] {
    std::array<std::uint16_t, 128> classes{};
    const auto mark = [&](std::string_view set, std::uint16_t bit) {
        for (const char c : set)
            classes[static_cast<unsigned char>(c)] |= bit;
    };
    for (char c = '0'; c <= '9'; ++c)
        classes[static_cast<unsigned char>(c)] |=
            kDigit | kGluesBefore | kUserInfo | kSchemeChar | kHostChar;
    for (char c = 'a'; c <= 'z'; ++c) {
        for (const char letter : {c, static_cast<char>(c - 'a' + 'A')})
            classes[static_cast<unsigned char>(letter)] |=
                kAlpha | kGluesBefore | kUserInfo | kSchemeChar | kHostChar;
    }
    mark("_.-:@/\\%+", kGluesBefore);
    mark("-._~%!$&*+=:", kUserInfo);
    mark(" \t\r\n\v\f,;|:=\"'", kGap);
    mark(".-:@%+~", kJoiner);
    mark(".-@%+~", kAddressJoiner);
    mark(".-:@%+~/", kFieldJoiner);
    mark("+.-", kSchemeChar);
    mark("@[]", kAuthorityExtra);
    mark(".-", kHostChar);
    mark("0123456789.", kDotted);
    return classes;
}();

bool Is(char16_t c, std::uint16_t classes)
{
    return c < 128 && (kClasses[c] & classes) != 0;
}

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool IsAlpha(char16_t c)
{
    return Is(c, kAlpha);
}

bool IsAlnum(char16_t c)
{
    return Is(c, kDigit | kAlpha);
}

char AsciiLower(char16_t c)
{
    return static_cast<char>((c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c);
}

// Characters that make a token of what stands before an address: "a1.2.3.4", "5.1.2.3.4",
// "user@1.2.3.4", "/list/1.2.3.4".
bool GluesBefore(char16_t c)
{
    return Is(c, kGluesBefore);
}

bool IsUserInfoChar(char16_t c)
{
    return Is(c, kUserInfo);
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == u'\u00A0' || c == u'\u3000';
}

bool IsGapChar(char16_t c)
{
    return Is(c, kGap) || c == u'\u00A0' || c == u'\u3000' || c == u'\uFEFF';
}

// What follows an address or a port glues it into a longer token: a letter, digit or '_', or
// one of `joiners` directly before a letter or digit ("1.2.3.4.5", "1.2.3.4:80-90").
bool GluedAfter(std::u16string_view text, std::size_t i, std::uint16_t joiners)
{
    if (i >= text.size())
        return false;
    const char16_t c = text[i];
    if (IsAlnum(c) || c == u'_')
        return true;
    return Is(c, joiners) && i + 1 < text.size() && IsAlnum(text[i + 1]);
}

// The run of digits at the start of kDigitWindow units, at most that long, and the number it
// makes when it is five digits or shorter. Octets and ports are one to five digits at random:
// counted without branches, as a loop's exit would be mispredicted on nearly every address.
struct ShortDigits
{
    unsigned length = 0;
    unsigned value = 0;
};

#if defined(QUILLBOX_SOURCES_SSE2)
constexpr std::size_t kDigitWindow = 8;

// Per length up to five, the weight of each digit (the last one's is 1).
alignas(16) constexpr std::int16_t kDigitWeights[6][8] = {
    {}, {1}, {10, 1}, {100, 10, 1}, {1000, 100, 10, 1}, {10000, 1000, 100, 10, 1}};

// The value as one multiply-add of the eight lanes by their weights: no chain of a multiply per
// digit, which the port's reader waits on.
ShortDigits LeadingDigits(const char16_t* units)
{
    const __m128i offset = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)),
                                         _mm_set1_epi16(u'0'));
    const __m128i digits =
        _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(9)), _mm_setzero_si128());
    ShortDigits run;
    run.length =
        static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(digits)))) / 2;
    if (run.length > 5)
        return run;
    __m128i sum = _mm_madd_epi16(
        offset, _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitWeights[run.length])));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    run.value = static_cast<unsigned>(_mm_cvtsi128_si32(sum));
    return run;
}
#else
constexpr std::size_t kDigitWindow = 6;

ShortDigits LeadingDigits(const char16_t* units)
{
    ShortDigits run;
    unsigned more = 1;
    for (std::size_t k = 0; k < kDigitWindow; ++k) {
        const unsigned digit = static_cast<unsigned>(units[k]) - u'0';
        more &= digit < 10 ? 1 : 0;
        run.value = run.value * (1 + 9 * more) + digit * more;
        run.length += more;
    }
    return run;
}
#endif

std::size_t SkipDigits(std::u16string_view text, std::size_t i)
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
PortDigits ReadPortDigits(std::u16string_view text, std::size_t i)
{
    if (i + kDigitWindow <= text.size()) {
        const ShortDigits run = LeadingDigits(text.data() + i);
        if (run.length < kDigitWindow) {
            const bool fits = run.length <= 5 && run.value <= 65535;
            return {i + run.length,
                    fits ? static_cast<std::uint16_t>(run.value) : std::uint16_t{0}};
        }
    }
    const std::size_t start = i;
    unsigned value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (i - start < 5)
            value = value * 10 + static_cast<unsigned>(text[i] - u'0');
    }
    const bool fits = i - start <= 5 && value <= 65535;
    return {i, fits ? static_cast<std::uint16_t>(value) : std::uint16_t{0}};
}

struct DottedRun
{
    std::size_t end = 0; // just after the run of dotted numbers
    int groups = 0;
    bool valid = false; // four groups, each of 1-3 digits and at most 255
    std::uint32_t address = 0;
};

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
        octetsFit = octetsFit && i - start <= 3 && value <= 255;
        run.address = (run.address << 8) | (value & 0xFF);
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

#if defined(QUILLBOX_SOURCES_SSE2)
// The common case, a valid address with room after it, from the digit and dot masks of sixteen
// units; nothing when it is not that case.
std::optional<DottedRun> ReadDottedLanes(const char16_t* units)
{
    // Units over 255 saturate to 0 or 255: neither digit nor dot.
    const __m128i bytes =
        _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8)));
    const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_subs_epu8(offset, _mm_set1_epi8(9)), _mm_setzero_si128())));
    const auto dots =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
    constexpr unsigned kNone = 1u << 16;
    const auto first = static_cast<unsigned>(__builtin_ctz(dots | kNone));
    const unsigned rest = dots & (dots - 1);
    const auto second = static_cast<unsigned>(__builtin_ctz(rest | kNone));
    const auto third = static_cast<unsigned>(__builtin_ctz((rest & (rest - 1)) | kNone));
    if (third >= 16)
        return std::nullopt;
    const auto lastLength = static_cast<unsigned>(__builtin_ctz(~(digits >> (third + 1))));
    const unsigned starts[4] = {0, first + 1, second + 1, third + 1};
    const unsigned lengths[4] = {first, second - first - 1, third - second - 1, lastLength};
    const unsigned end = third + 1 + lastLength;
    const unsigned covered = (1u << end) - 1;
    bool valid = ((digits | dots) & covered) == covered;
    // The value of a number of one, two and three digits from every start, eight lanes at a
    // time: each octet is then one look-up by its length and start (row 0, for no digits, is
    // refused above and read as zeros).
    alignas(16) std::uint16_t values[4 * 16];
    const __m128i zero = _mm_set1_epi16(u'0');
    const __m128i ten = _mm_set1_epi16(10);
    _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 8), _mm_setzero_si128());
    for (int half = 0; half < 2; ++half) {
        const char16_t* const at = units + 8 * half;
        const auto digitsAt = [&](int from) {
            return _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from)),
                                 zero);
        };
        const __m128i one = digitsAt(0);
        const __m128i two = _mm_add_epi16(_mm_mullo_epi16(one, ten), digitsAt(1));
        const __m128i three = _mm_add_epi16(_mm_mullo_epi16(two, ten), digitsAt(2));
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 + 8 * half), one);
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 32 + 8 * half), two);
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 48 + 8 * half), three);
    }
    std::uint32_t address = 0;
    for (int group = 0; group < 4; ++group) {
        const unsigned length = lengths[group];
        valid &= length - 1 < 3;
        // A start of 16 (the last octet empty) reads row 1's first value: refused all the same.
        const unsigned value = values[(length & 3) * 16 + starts[group]];
        valid &= value <= 255;
        address = address << 8 | (value & 0xFF);
    }
    if (!valid || (units[end] == u'.' && IsDigit(units[end + 1]))) // a fifth group
        return std::nullopt;
    DottedRun run;
    run.end = end;
    run.groups = 4;
    run.valid = true;
    run.address = address;
    return run;
}
#endif

// As ReadDottedLoop, faster for the common case, a valid address with room after it: from the
// lanes where SSE2 is there, else with octet lengths found without branches (mispredicted on
// every address otherwise); either is checked once and falls back to the loop.
DottedRun ReadDotted(std::u16string_view text, std::size_t i)
{
#if defined(QUILLBOX_SOURCES_SSE2)
    if (i <= text.size() && text.size() - i >= 19) { // each octet is read three units long
        std::optional<DottedRun> run = ReadDottedLanes(text.data() + i);
        if (!run)
            return ReadDottedLoop(text, i);
        run->end += i;
        return *run;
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
        const unsigned three = two & (d2 < 10 ? 1 : 0);
        const unsigned four = three & (d3 < 10 ? 1 : 0);
        unsigned value = d0;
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
    if (!valid)
        return ReadDottedLoop(text, i);
    DottedRun run;
    run.end = p;
    run.groups = 4;
    run.valid = true;
    run.address = address;
    return run;
}

// Bracket contents as inet_pton reads them (no zone id), in canonical form.
std::optional<std::string> Ipv6Text(std::u16string_view text)
{
    if (text.empty() || text.size() > kMaxIpv6)
        return std::nullopt;
    char narrow[kMaxIpv6 + 1];
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char16_t c = text[k];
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
    if (inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr)
        return std::nullopt;
    return std::string(canonical);
}

// Labels of letters, digits and hyphens, 1-63 long, no hyphen at either end; at least two labels
// (a public proxy has a public name) and a last label starting with a letter, so that no URL
// parser takes the name for an IPv4 address ("1.2.3", "0x7f.1").
std::optional<std::string> HostNameText(std::u16string_view text)
{
    if (text.empty() || text.size() > kMaxHostName)
        return std::nullopt;
    std::string name;
    name.reserve(text.size());
    std::size_t labelStart = 0;
    int labels = 0;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k == text.size() || text[k] == u'.') {
            const std::size_t length = k - labelStart;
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
    if (labels < 2 || !IsAlpha(text[labelStart]))
        return std::nullopt;
    return name;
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

// Userinfo characters are ASCII; "%XX" becomes its byte. Decodes into `out`, room for
// text.size() bytes; the decoded length, or -1 for a broken escape (which refuses the entry).
std::ptrdiff_t PercentDecode(std::u16string_view text, char* out)
{
    std::ptrdiff_t length = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        char byte = static_cast<char>(text[k]);
        if (text[k] == u'%') {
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

// Up to seven lower-case ASCII letters and digits in one word, the first in the lowest byte.
constexpr std::uint64_t SchemeWord(std::string_view name)
{
    std::uint64_t word = 0;
    for (std::size_t k = name.size(); k-- > 0;)
        word = word << 8 | static_cast<unsigned char>(name[k]);
    return word;
}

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

// The candidates a pass stops at: digits (IPv4), ':' ("://") and '[' (IPv6).
constexpr std::array<bool, 128> kStops = [] {
    std::array<bool, 128> stops{};
    for (char c = '0'; c <= '9'; ++c)
        stops[static_cast<unsigned char>(c)] = true;
    stops[':'] = true;
    stops['['] = true;
    return stops;
}();

#if defined(QUILLBOX_SOURCES_SSE2)
// Lanes of `units` in [low, low + count).
__m128i InRange(__m128i units, char16_t low, char16_t count)
{
    const __m128i offset = _mm_sub_epi16(units, _mm_set1_epi16(static_cast<short>(low)));
    return _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(static_cast<short>(count - 1))),
                           _mm_setzero_si128());
}
#endif

#if defined(QUILLBOX_SOURCES_SSE2)
// Where processors have AVX2 (nearly all of them since 2015), the scan takes sixteen units a
// step: on list pages a stop comes every thirty units or so.
const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

__attribute__((target("avx2"), always_inline)) inline __m256i
InRange256(__m256i units, char16_t low, char16_t count)
{
    const __m256i offset = _mm256_sub_epi16(units, _mm256_set1_epi16(static_cast<short>(low)));
    return _mm256_cmpeq_epi16(
        _mm256_subs_epu16(offset, _mm256_set1_epi16(static_cast<short>(count - 1))),
        _mm256_setzero_si256());
}

// The lanes of NextStop, sixteen at a time, from `i` >= 1 while 18 units are left; true with `i`
// at the stop when one is found.
__attribute__((target("avx2"), always_inline)) inline __m256i Load256(const char16_t* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) bool NextStopAvx2(const char16_t* data, std::size_t n,
                                                  std::size_t& i)
{
    while (i + 18 <= n) {
        const __m256i units = Load256(data + i);
        const __m256i before = Load256(data + i - 1);
        const __m256i slash = _mm256_set1_epi16(u'/');
        const __m256i glued = _mm256_or_si256(
            _mm256_or_si256(InRange256(before, u'0', 11), InRange256(before, u'-', 2)),
            InRange256(_mm256_or_si256(before, _mm256_set1_epi16(0x20)), u'a', 26));
        const __m256i digit = _mm256_andnot_si256(glued, InRange256(units, u'0', 10));
        const __m256i scheme =
            _mm256_and_si256(_mm256_cmpeq_epi16(units, _mm256_set1_epi16(u':')),
                             _mm256_and_si256(_mm256_cmpeq_epi16(Load256(data + i + 1), slash),
                                              _mm256_cmpeq_epi16(Load256(data + i + 2), slash)));
        const __m256i stop = _mm256_or_si256(_mm256_or_si256(digit, scheme),
                                             _mm256_cmpeq_epi16(units, _mm256_set1_epi16(u'[')));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));
        if (mask != 0) {
            i += static_cast<std::size_t>(__builtin_ctz(mask)) / 2;
            return true;
        }
        i += 16;
    }
    return false;
}
#endif

// The first stop at or after `i`, or the text's size. Most of a page is neither, so this loop is
// the reader's floor: eight units at a time where SSE2 is there. Those lanes also pass over the
// stops that are sure to give nothing, a third of them on a typical page: digits glued to a
// letter, digit, '.', '-' or ':' before them ("socks5", "v1.2", "12:30"), which the reader would
// only skip, and colons not starting "://".
std::size_t NextStop(std::u16string_view text, std::size_t i)
{
    const std::size_t n = text.size();
#if defined(QUILLBOX_SOURCES_SSE2)
    if (i == 0 && n > 0) {
        if (text[0] < 128 && kStops[text[0]])
            return 0;
        i = 1;
    }
    const char16_t* const data = text.data();
    if (kAvx2 && NextStopAvx2(data, n, i))
        return i;
    while (i + 10 <= n) { // the unit before and two after each lane are read too
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 1));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i afterNext = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        const __m128i slash = _mm_set1_epi16(u'/');
        const __m128i glued = _mm_or_si128(
            _mm_or_si128(InRange(before, u'0', 11), InRange(before, u'-', 2)), // 0-9 : . -
            InRange(_mm_or_si128(before, _mm_set1_epi16(0x20)), u'a', 26));    // letters
        const __m128i digit = _mm_andnot_si128(glued, InRange(units, u'0', 10));
        const __m128i scheme = _mm_and_si128(
            _mm_cmpeq_epi16(units, _mm_set1_epi16(u':')),
            _mm_and_si128(_mm_cmpeq_epi16(next, slash), _mm_cmpeq_epi16(afterNext, slash)));
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(digit, scheme), _mm_cmpeq_epi16(units, _mm_set1_epi16(u'[')));
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
        i += 8;
    }
#endif
    while (i < n && (text[i] >= 128 || !kStops[text[i]]))
        ++i;
    return i;
}

#if defined(QUILLBOX_SOURCES_SSE2)
// An ASCII class as SSSE3's byte shuffle reads it: by a byte's low nibble, the high nibbles
// (0-7) of the class's members as bits; kHighNibbleBit gives a byte's bit by its high nibble.
struct ClassNibbles
{
    alignas(16) std::array<std::uint8_t, 16> byLow{};
};

constexpr ClassNibbles NibblesOf(std::uint16_t classes)
{
    ClassNibbles nibbles;
    for (unsigned c = 0; c < 128; ++c) {
        if ((kClasses[c] & classes) != 0)
            nibbles.byLow[c & 15] |= static_cast<std::uint8_t>(1u << (c >> 4));
    }
    return nibbles;
}

alignas(16) constexpr std::array<std::uint8_t, 16> kHighNibbleBit = {1, 2, 4, 8, 16, 32, 64, 128};

// SkipClass's lanes, sixteen units a step while they are before `limit`; true with `i` at the
// first unit outside the class when one is found. Units over 255 pack to 255 or 0, in no class.
__attribute__((target("avx2"))) bool SkipClassAvx2(const char16_t* data, std::size_t& i,
                                                   std::size_t limit, const ClassNibbles& nibbles)
{
    const __m128i byLow = _mm_load_si128(reinterpret_cast<const __m128i*>(nibbles.byLow.data()));
    const __m128i highBit = _mm_load_si128(reinterpret_cast<const __m128i*>(kHighNibbleBit.data()));
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    while (i + 16 <= limit) {
        const __m128i bytes =
            _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 8)));
        const __m128i rows = _mm_shuffle_epi8(byLow, _mm_and_si128(bytes, lowNibble));
        const __m128i bits =
            _mm_shuffle_epi8(highBit, _mm_and_si128(_mm_srli_epi16(bytes, 4), lowNibble));
        const __m128i outside = _mm_cmpeq_epi8(_mm_and_si128(rows, bits), _mm_setzero_si128());
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(outside));
        if (mask != 0) {
            i += static_cast<std::size_t>(__builtin_ctz(mask));
            return true;
        }
        i += 16;
    }
    return false;
}
#endif

// The first unit in [i, limit) outside the ASCII `classes`, or limit. User info, host names and
// authorities run ten to twenty units: sixteen at a step where AVX2 is there (which brings SSSE3),
// as a loop's exit would be missed on most of them.
template <std::uint16_t classes>
std::size_t SkipClass(std::u16string_view text, std::size_t i, std::size_t limit)
{
#if defined(QUILLBOX_SOURCES_SSE2)
    static constexpr ClassNibbles kNibbles = NibblesOf(classes);
    if (kAvx2 && SkipClassAvx2(text.data(), i, limit, kNibbles))
        return i;
#endif
    while (i < limit && Is(text[i], classes))
        ++i;
    return i;
}

// The canonical text of every octet, its length in the last byte: an IPv4 host is four copies.
constexpr std::array<std::array<char, 4>, 256> kOctetText = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (unsigned octet = 0; octet < 256; ++octet) {
        std::array<char, 4>& text = table[octet];
        char length = 0;
        if (octet >= 100)
            text[length++] = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            text[length++] = static_cast<char>('0' + octet / 10 % 10);
        text[length++] = static_cast<char>('0' + octet % 10);
        text[3] = length;
    }
    return table;
}();

// Dotted decimal without leading zeros into `out` (room for 16); its length.
std::size_t WriteIpv4(std::uint32_t address, char* out)
{
    std::size_t length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const std::array<char, 4>& octet = kOctetText[(address >> shift) & 0xFF];
        std::memcpy(out + length, octet.data(), 4);
        length += static_cast<std::size_t>(octet[3]);
        out[length++] = '.';
    }
    return length - 1;
}

// An IPv4 host written into the entry's own string buffer (every IPv4 host fits it): converted
// in place where the entry is built, and copied with fixed sizes, so no call to memcpy.
struct Ipv4Host
{
    std::uint32_t address;

    operator std::string() const
    {
        char buffer[20];
        const std::size_t length = WriteIpv4(address, buffer);
        std::string host(buffer, buffer + 15);
        host.resize(length);
        return host;
    }
};

// A user or password from the reader's decoded bytes, which end in at least 15 spare bytes: the
// short ones, most of them, are copied with a fixed size into the string's own buffer.
struct UserInfoText
{
    const char* data;
    std::size_t size;

    operator std::string() const
    {
        if (size > 15)
            return std::string(data, size);
        std::string text(data, data + 15);
        text.resize(size);
        return text;
    }
};

// An IPv4 entry built where the entry list keeps it: emplace_back with this one argument converts
// it in place, strings and all (clang 14 has no parenthesised initialisation of aggregates, and a
// braced temporary would be moved).
struct Ipv4Entry
{
    ProxyProtocol protocol;
    Ipv4Host host;
    std::uint16_t port;
    const UserInfoText* user; // nullptr when the entry names no one
    const UserInfoText* password;

    operator SourceEntry() const
    {
        if (user == nullptr)
            return {protocol, host, port, {}, {}};
        return {protocol, host, port, *user, *password};
    }
};

// One entry as the pass finds it, before duplicates are dropped: one word, so the pass writes
// little and the entry list is allocated once at its final size. User info spans and entries
// built in full are kept beside it in the same order.
class Found
{
public:
    enum Kind : std::uint64_t
    {
        kIpv4 = 0,                  // the key is all of it
        kIpv4UserInfo = 1ULL << 56, // with user info, the next span
        kOther = 2ULL << 56,        // the next entry built in full (host names, IPv6)
    };

    Found(std::uint64_t key, Kind kind) : word_(key | kind) {}

    std::uint64_t Key() const { return word_ & kKeyBits; } // protocol, port and IPv4 address
    Kind GetKind() const { return static_cast<Kind>(word_ & kKindBits); }
    bool Fresh() const { return (word_ & kFreshBit) != 0; }
    void MarkFresh() { word_ |= kFreshBit; }

private:
    static constexpr std::uint64_t kKeyBits = (1ULL << 50) - 1;
    static constexpr std::uint64_t kKindBits = 3ULL << 56;
    static constexpr std::uint64_t kFreshBit = 1ULL << 60;

    std::uint64_t word_;
};

// Decoded user and password, back to back in the reader's user info bytes: decoded while the
// text is in the caches, as the entries are built after the whole text has been read.
struct UserInfoSpan
{
    std::size_t start = 0;
    std::uint32_t userSize = 0;
    std::uint32_t passwordSize = 0;
};

std::uint64_t Ipv4Key(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port)
{
    return std::uint64_t{address} | std::uint64_t{port} << 32 | std::uint64_t(protocol) << 48;
}

std::size_t HashKey(std::uint64_t key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
}

// Marks the first of each entry fresh: IPv4 keys in an open-addressing set sized once for all
// of them, and the entries built in full (`others`, one for each kOther, in order) by their
// keys. The probes are random over a table larger than the caches, so each is prefetched a few
// entries ahead.
std::size_t MarkFresh(std::vector<Found>& found, std::size_t ipv4Count,
                      const std::vector<SourceEntry>& others)
{
    std::size_t slotCount = 16;
    while (slotCount * 5 < ipv4Count * 8) // at most 5/8 full: short probes, half the memory of 1/2
        slotCount *= 2;
    const std::size_t mask = slotCount - 1;
    std::vector<std::uint64_t> slots(slotCount, 0); // key + 1; 0 marks a free slot
    std::unordered_set<std::string> othersSeen;
    std::size_t nextOther = 0;
    constexpr std::size_t kAhead = 32;
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + kAhead < found.size() && found[i + kAhead].GetKind() != Found::kOther)
            __builtin_prefetch(&slots[HashKey(found[i + kAhead].Key() + 1) & mask], 1);
        Found& entry = found[i];
        if (entry.GetKind() == Found::kOther) {
            if (othersSeen.insert(SourceEntryKey(others[nextOther++])).second) {
                entry.MarkFresh();
                ++fresh;
            }
            continue;
        }
        const std::uint64_t stored = entry.Key() + 1;
        std::size_t slot = HashKey(stored) & mask;
        while (slots[slot] != 0 && slots[slot] != stored)
            slot = (slot + 1) & mask;
        if (slots[slot] == 0) {
            slots[slot] = stored;
            entry.MarkFresh();
            ++fresh;
        }
    }
    return fresh;
}

// What a stretch of reading has found up to a point: the sizes of its lists and its counts.
struct Tally
{
    std::size_t found = 0;
    std::size_t userInfos = 0;
    std::size_t userInfoBytes = 0;
    std::size_t others = 0;
    std::size_t ipv4 = 0;
    std::size_t refused = 0;
    std::size_t otherSchemes = 0;
};

// A stop the reading took at `at`, with what it had found before it.
struct Stop
{
    std::size_t at;
    Tally before;
};

class Reader
{
public:
    Reader(std::u16string_view text, ProxyProtocol sourceKind)
        : text_(text), sourceKind_(sourceKind)
    {}

    // Reads from `from` up to the first stop at or after `until`, which is left unread (End()).
    // The stops taken below `recordBelow` are kept with their tallies, so that a reading of the
    // text before can join this one there (Stops()).
    void Read(std::size_t from, std::size_t until, std::size_t recordBelow)
    {
        const std::size_t n = text_.size();
        std::size_t i = from;
        while (true) {
            i = NextStop(text_, i);
            if (i >= n || i >= until)
                break;
            if (i < recordBelow)
                stops_.push_back({i, Now()});
            const char16_t c = text_[i];
            if (c == u':')
                i = AtColon(i);
            else if (c == u'[')
                i = AtBracket(i);
            else
                i = AtDigit(i);
        }
        end_ = std::min(i, n);
    }

    // Room for what `units` of text usually give, so that the lists are rarely copied, taken by
    // the thread that starts the reading: a stretch's thread then writes into memory the process
    // already has, not into fresh pages of its own.
    void Reserve(std::size_t units)
    {
        found_.reserve(units / 32 + 16);
        userInfos_.reserve(units / 256 + 4);
        userInfoBytes_.reserve(units / 32 + 16);
    }

    std::size_t End() const { return end_; }
    const std::vector<Stop>& Stops() const { return stops_; }

    // Takes on what `later` found from its stop `from` on, and where it ended: the two readings
    // are one from that stop, as a stop's reading depends on the stop alone.
    void Join(Reader& later, const Stop& from)
    {
        const Tally& skip = from.before;
        found_.insert(found_.end(), later.found_.begin() + static_cast<std::ptrdiff_t>(skip.found),
                      later.found_.end());
        for (std::size_t k = skip.userInfos; k < later.userInfos_.size(); ++k) {
            UserInfoSpan span = later.userInfos_[k];
            span.start = span.start - skip.userInfoBytes + userInfoBytes_.size();
            userInfos_.push_back(span);
        }
        userInfoBytes_.append(later.userInfoBytes_, skip.userInfoBytes);
        std::move(later.others_.begin() + static_cast<std::ptrdiff_t>(skip.others),
                  later.others_.end(), std::back_inserter(others_));
        ipv4Count_ += later.ipv4Count_ - skip.ipv4;
        reading_.refused += later.reading_.refused - skip.refused;
        reading_.otherSchemes += later.reading_.otherSchemes - skip.otherSchemes;
        end_ = later.end_;
    }

    // Drops the repeats and builds the entry list in text order, allocated once.
    SourceReading Finish()
    {
        const std::size_t fresh = MarkFresh(found_, ipv4Count_, others_);
        reading_.duplicates += found_.size() - fresh;
        std::vector<SourceEntry>& entries = reading_.entries;
        entries.reserve(fresh);
        std::size_t nextUserInfo = 0;
        std::size_t nextOther = 0;
        userInfoBytes_.append(15, '\0'); // the spare bytes UserInfoText reads
        for (const Found& found : found_) {
            const Found::Kind kind = found.GetKind();
            if (kind == Found::kOther) {
                SourceEntry& other = others_[nextOther++];
                if (found.Fresh())
                    entries.push_back(std::move(other));
                continue;
            }
            const UserInfoSpan* userInfo =
                kind == Found::kIpv4UserInfo ? &userInfos_[nextUserInfo++] : nullptr;
            if (!found.Fresh())
                continue;
            const std::uint64_t key = found.Key();
            const auto protocol = static_cast<ProxyProtocol>(key >> 48);
            const Ipv4Host host{static_cast<std::uint32_t>(key)};
            const auto port = static_cast<std::uint16_t>(key >> 32);
            if (userInfo == nullptr) {
                entries.emplace_back(Ipv4Entry{protocol, host, port, nullptr, nullptr});
            } else {
                const char* const bytes = userInfoBytes_.data() + userInfo->start;
                const UserInfoText user{bytes, userInfo->userSize};
                const UserInfoText password{bytes + userInfo->userSize, userInfo->passwordSize};
                entries.emplace_back(Ipv4Entry{protocol, host, port, &user, &password});
            }
        }
        return std::move(reading_);
    }

private:
    Tally Now() const
    {
        return {found_.size(), userInfos_.size(), userInfoBytes_.size(), others_.size(),
                ipv4Count_,    reading_.refused,  reading_.otherSchemes};
    }

    bool GluedBefore(std::size_t i) const { return i > 0 && GluesBefore(text_[i - 1]); }

    void AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port)
    {
        found_.emplace_back(Ipv4Key(protocol, address, port), Found::kIpv4);
        ++ipv4Count_;
    }

    void AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port,
                 std::string_view user, std::string_view password)
    {
        found_.emplace_back(Ipv4Key(protocol, address, port), Found::kIpv4UserInfo);
        userInfos_.push_back({userInfoBytes_.size(), static_cast<std::uint32_t>(user.size()),
                              static_cast<std::uint32_t>(password.size())});
        userInfoBytes_ += user;
        userInfoBytes_ += password;
        ++ipv4Count_;
    }

    void AddOther(SourceEntry entry)
    {
        found_.emplace_back(0, Found::kOther);
        others_.push_back(std::move(entry));
    }

    std::size_t AtDigit(std::size_t i)
    {
        const std::size_t digitsEnd = SkipDigits(text_, i);
        if (GluedBefore(i))
            return digitsEnd;
        // A third of the stops on a list page are numbers without a dot after them (dates,
        // times, counts): no address, and no need of the address reader.
        if (digitsEnd + 1 >= text_.size() || text_[digitsEnd] != u'.' ||
            !IsDigit(text_[digitsEnd + 1]))
            return digitsEnd;
        const DottedRun run = ReadDotted(text_, i);
        if (run.groups < 4)
            return run.end; // a date or a three-number version: no address
        if (!run.valid || GluedAfter(text_, run.end, kAddressJoiner)) {
            ++reading_.refused;
            return run.end;
        }
        PortDigits port{run.end, 0};
        if (run.end + 1 < text_.size() && text_[run.end] == u':' && IsDigit(text_[run.end + 1])) {
            port = ReadPortDigits(text_, run.end + 1);
            if (GluedAfter(text_, port.end, kJoiner))
                return AfterPort(run, port);
        } else if (const std::optional<std::size_t> field = FieldPort(run.end)) {
            port = ReadPortDigits(text_, *field);
            if (GluedAfter(text_, port.end, kFieldJoiner))
                port.port = 0;
        }
        if (port.port == 0) {
            ++reading_.refused;
            return run.end;
        }
        AddIpv4(sourceKind_, run.address, port.port);
        return port.end;
    }

    // "1.2.3.4:8080" glued to what follows it: a tag ("@HTTP#..."), the fields "ip:port:text" and
    // "ip:port:user:pass", or a longer token that is no entry ("1.2.3.4:8080a").
    std::size_t AfterPort(const DottedRun& run, PortDigits digits)
    {
        const std::uint16_t port = digits.port;
        const std::size_t portEnd = digits.end;
        if (port != 0 && text_[portEnd] == u'@') {
            // A type tag and a region after the port; never credentials, which come before the
            // host. The tag is skipped whole, so an address in it gives nothing.
            AddIpv4(sourceKind_, run.address, port);
            std::size_t end = portEnd + 1;
            while (end < text_.size() && !EndsTag(text_[end]))
                ++end;
            return end;
        }
        if (port != 0 && text_[portEnd] == u':') {
            if (const std::optional<std::size_t> end = AtPortFields(run.address, port, portEnd + 1))
                return *end;
        }
        ++reading_.refused;
        return run.end;
    }

    static bool EndsTag(char16_t c)
    {
        return IsBlank(c) || c == u'\r' || c == u'\n' || c == u',' || c == u';' || c == u'|' ||
               c == u'"' || c == u'\'' || c == u'<';
    }

    // The text after "ip:port:", up to the line's end: a login "user:pass" (no blank, exactly one
    // colon, both parts userinfo) gives the entry with its credentials; text with a blank inside
    // or without a colon (a country, "The Netherlands") gives the entry alone, the text read on
    // as any other. More colons, a login that does not decode or a line longer than a login can
    // be give nothing. Where the reading goes on, or nothing when it refuses.
    std::optional<std::size_t> AtPortFields(std::uint32_t address, std::uint16_t port,
                                            std::size_t start)
    {
        const std::size_t limit = std::min(text_.size(), start + kMaxUserInfo);
        std::size_t end = start; // after the last unit that is no blank
        std::size_t colon = 0;   // the last colon: between user and password in a login
        std::size_t colons = 0;
        bool loginChars = true;
        bool blankSeen = false;
        std::size_t k = start;
        for (; k < limit && text_[k] != u'\r' && text_[k] != u'\n'; ++k) {
            const char16_t c = text_[k];
            if (IsBlank(c)) {
                blankSeen = true;
                continue;
            }
            if (blankSeen) { // a blank inside the text: no login
                AddIpv4(sourceKind_, address, port);
                return start - 1;
            }
            end = k + 1;
            if (c == u':') {
                colon = k;
                ++colons;
            } else if (!IsUserInfoChar(c)) {
                loginChars = false;
            }
        }
        if (k == limit && k < text_.size())
            return std::nullopt; // longer than any login
        if (colons == 0) {
            AddIpv4(sourceKind_, address, port);
            return start - 1;
        }
        if (colons > 1 || !loginChars || colon == start || colon + 1 == end)
            return std::nullopt;
        char user[kMaxUserInfo];
        char password[kMaxUserInfo];
        const std::ptrdiff_t userSize = PercentDecode(text_.substr(start, colon - start), user);
        const std::ptrdiff_t passwordSize =
            PercentDecode(text_.substr(colon + 1, end - colon - 1), password);
        if (userSize < 0 || passwordSize < 0)
            return std::nullopt;
        AddIpv4(sourceKind_, address, port,
                std::string_view(user, static_cast<std::size_t>(userSize)),
                std::string_view(password, static_cast<std::size_t>(passwordSize)));
        return end;
    }

    // Where the port in the next field starts, after an address ending at `i`.
    std::optional<std::size_t> FieldPort(std::size_t i) const
    {
        const std::size_t limit = std::min(text_.size(), i + kMaxGap);
        bool keyWord = false;
        while (i < limit) {
            const char16_t c = text_[i];
            if (IsDigit(c))
                return IsAlpha(text_[i - 1]) ? std::nullopt : std::optional<std::size_t>(i);
            if (IsGapChar(c)) {
                ++i;
            } else if (c == u'<') {
                ++i;
                while (i < limit && text_[i] != u'>' && text_[i] != u'<')
                    ++i;
                if (i == limit || text_[i] != u'>')
                    return std::nullopt;
                ++i;
            } else if (IsAlpha(c) || c == u'_') {
                if (keyWord)
                    return std::nullopt;
                const std::size_t start = i;
                while (i < limit && (IsAlpha(text_[i]) || text_[i] == u'_' || text_[i] == u'-'))
                    ++i;
                if (!NamesPort(text_.substr(start, i - start)))
                    return std::nullopt;
                keyWord = true;
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    static bool NamesPort(std::u16string_view word)
    {
        if (word.size() > 32)
            return false;
        for (std::size_t k = 0; k + 4 <= word.size(); ++k) {
            if (AsciiLower(word[k]) == 'p' && AsciiLower(word[k + 1]) == 'o' &&
                AsciiLower(word[k + 2]) == 'r' && AsciiLower(word[k + 3]) == 't')
                return true;
        }
        return false;
    }

    // "[2001:db8::1]:8080" without a scheme.
    std::size_t AtBracket(std::size_t i)
    {
        if (GluedBefore(i))
            return i + 1;
        const std::size_t close = text_.substr(i + 1, kMaxIpv6 + 1).find(u']');
        if (close == std::u16string_view::npos)
            return i + 1;
        const std::size_t closeAt = i + 1 + close;
        std::optional<std::string> host = Ipv6Text(text_.substr(i + 1, close));
        if (!host)
            return i + 1; // brackets around anything else
        std::uint16_t port = 0;
        std::size_t end = closeAt + 1;
        if (end + 1 < text_.size() && text_[end] == u':') {
            const PortDigits digits = ReadPortDigits(text_, end + 1);
            if (!GluedAfter(text_, digits.end, kJoiner))
                port = digits.port;
            end = digits.end;
        }
        if (port == 0) {
            ++reading_.refused;
            return end;
        }
        AddOther({sourceKind_, std::move(*host), port, {}, {}});
        return end;
    }

    // "scheme://": the scheme is read backwards from the colon.
    std::size_t AtColon(std::size_t i)
    {
        if (i + 2 >= text_.size() || text_[i + 1] != u'/' || text_[i + 2] != u'/')
            return i + 1;
        std::size_t start = i;
        while (start > 0 && i - start < kMaxScheme && Is(text_[start - 1], kSchemeChar))
            --start;
        const std::size_t authority = i + 3;
        if (start == i)
            return authority; // "://" alone names nothing
        const std::optional<ProxyProtocol> protocol =
            IsAlpha(text_[start]) && !(start > 0 && GluesBefore(text_[start - 1]))
                ? ProtocolOfScheme(text_.substr(start, i - start))
                : std::nullopt;
        if (!protocol) {
            ++reading_.otherSchemes;
            return SkipAuthority(authority);
        }
        const std::optional<std::size_t> end = ReadUrl(*protocol, authority);
        if (!end) {
            ++reading_.refused;
            return SkipAuthority(authority);
        }
        return *end;
    }

    std::size_t SkipAuthority(std::size_t i) const
    {
        return SkipClass<kUserInfo | kAuthorityExtra>(text_, i, text_.size());
    }

    // "[user[:password]@]host:port" from `i`; where it ends, or nothing when it does not read.
    std::optional<std::size_t> ReadUrl(ProxyProtocol protocol, std::size_t i)
    {
        const std::size_t n = text_.size();

        // "1.2.3.4:8080" followed by what neither user info nor '@' may hold: the user info scan
        // below would stop at its end and find no '@', so the address is read once.
        if (i < n && IsDigit(text_[i])) {
            const DottedRun run = ReadDotted(text_, i);
            if (run.valid && run.end + 1 < n && text_[run.end] == u':' &&
                IsDigit(text_[run.end + 1])) {
                const auto [portEnd, port] = ReadPortDigits(text_, run.end + 1);
                if (portEnd == n || !Is(text_[portEnd], kUserInfo | kAuthorityExtra)) {
                    if (port == 0 || GluedAfter(text_, portEnd, kJoiner))
                        return std::nullopt;
                    AddIpv4(protocol, run.address, port);
                    return portEnd;
                }
            }
        }

        std::u16string_view userInfo;
        bool hasUserInfo = false;
        const std::size_t at = SkipClass<kUserInfo>(text_, i, std::min(n, i + kMaxUserInfo));
        if (at < n && text_[at] == u'@') {
            userInfo = text_.substr(i, at - i);
            hasUserInfo = true;
            i = at + 1;
        }

        std::optional<std::uint32_t> ipv4;
        std::optional<std::string> ipv6;
        std::u16string_view name; // checked once the port is known to read
        std::size_t hostEnd = i;
        if (i < n && text_[i] == u'[') {
            const std::size_t close = text_.substr(i + 1, kMaxIpv6 + 1).find(u']');
            if (close == std::u16string_view::npos)
                return std::nullopt;
            ipv6 = Ipv6Text(text_.substr(i + 1, close));
            if (!ipv6)
                return std::nullopt;
            hostEnd = i + close + 2;
        } else {
            // The usual host, an IPv4 address, read once.
            if (i < n && IsDigit(text_[i])) {
                const DottedRun run = ReadDotted(text_, i);
                if (run.end >= n || !Is(text_[run.end], kHostChar)) {
                    if (!run.valid)
                        return std::nullopt;
                    ipv4 = run.address;
                    hostEnd = run.end;
                }
            }
            if (!ipv4) {
                hostEnd = SkipClass<kHostChar>(text_, i, std::min(n, i + kMaxHostName + 1));
                const bool dotted = SkipClass<kDotted>(text_, i, hostEnd) == hostEnd;
                if (hostEnd == i)
                    return std::nullopt; // no host: HostNameText refuses the empty name too
                if (dotted) {
                    if (!IsDigit(text_[i]))
                        return std::nullopt;
                    const DottedRun run = ReadDotted(text_, i);
                    if (!run.valid || run.end != hostEnd)
                        return std::nullopt;
                    ipv4 = run.address;
                } else {
                    name = text_.substr(i, hostEnd - i);
                }
            }
        }

        if (hostEnd + 1 >= n || text_[hostEnd] != u':')
            return std::nullopt;
        const auto [portEnd, port] = ReadPortDigits(text_, hostEnd + 1);
        if (port == 0 || GluedAfter(text_, portEnd, kJoiner) ||
            (portEnd < n && (text_[portEnd] == u'@' || text_[portEnd] == u'[')))
            return std::nullopt;
        std::string host;
        if (ipv6) {
            host = std::move(*ipv6);
        } else if (!ipv4) {
            std::optional<std::string> lowered = HostNameText(name);
            if (!lowered)
                return std::nullopt;
            host = std::move(*lowered);
        }

        SourceEntry entry;
        if (hasUserInfo) {
            const std::size_t colon = userInfo.find(u':');
            const std::u16string_view userText = userInfo.substr(0, colon);
            const std::u16string_view passwordText = colon == std::u16string_view::npos
                                                         ? std::u16string_view()
                                                         : userInfo.substr(colon + 1);
            char user[kMaxUserInfo];
            char password[kMaxUserInfo];
            const std::ptrdiff_t userSize = PercentDecode(userText, user);
            const std::ptrdiff_t passwordSize = PercentDecode(passwordText, password);
            if (userSize < 0 || passwordSize < 0)
                return std::nullopt;
            if (ipv4) {
                // "http://@1.2.3.4:80" and "http://:@1.2.3.4:80" name no one.
                if (userSize == 0 && passwordSize == 0)
                    AddIpv4(protocol, *ipv4, port);
                else
                    AddIpv4(protocol, *ipv4, port,
                            std::string_view(user, static_cast<std::size_t>(userSize)),
                            std::string_view(password, static_cast<std::size_t>(passwordSize)));
                return portEnd;
            }
            entry.user.assign(user, static_cast<std::size_t>(userSize));
            entry.password.assign(password, static_cast<std::size_t>(passwordSize));
        } else if (ipv4) {
            AddIpv4(protocol, *ipv4, port);
            return portEnd;
        }
        entry.protocol = protocol;
        entry.host = std::move(host);
        entry.port = port;
        AddOther(std::move(entry));
        return portEnd;
    }

    std::u16string_view text_;
    ProxyProtocol sourceKind_;
    SourceReading reading_;
    std::vector<Found> found_;
    std::vector<UserInfoSpan> userInfos_;
    std::string userInfoBytes_;
    std::vector<SourceEntry> others_; // host names and IPv6 addresses
    std::size_t ipv4Count_ = 0;
    std::vector<Stop> stops_;
    std::size_t end_ = 0;
};

// The threads a long text is read on: as many as the processor runs at once, at most kMaxThreads.
// Asked once: the C library reads it from /sys.
std::size_t ThreadCount()
{
    static const std::size_t count =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    return count;
}

// Where the stretches of a reading in `parts` start: at the first line start after each
// `parts`th of the text (fewer where lines are longer than that).
std::vector<std::size_t> StretchStarts(std::u16string_view text, std::size_t parts)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t lineEnd = text.find(u'\n', text.size() / parts * k);
        if (lineEnd == std::u16string_view::npos)
            break;
        if (lineEnd + 1 > starts.back() && lineEnd + 1 < text.size())
            starts.push_back(lineEnd + 1);
    }
    return starts;
}

} // namespace

SourceReading ReadSourceEntries(std::u16string_view text, ProxyProtocol sourceKind)
{
    // Most texts are shorter than two stretches: they never ask for the processor's threads.
    if (text.size() < 2 * kMinPartUnits || ThreadCount() == 1)
        return ReadSourceEntriesInParts(text, sourceKind, 1);
    return ReadSourceEntriesInParts(
        text, sourceKind, std::min(ThreadCount() * kPartsPerThread, text.size() / kMinPartUnits));
}

SourceReading ReadSourceEntriesInParts(std::u16string_view text, ProxyProtocol sourceKind,
                                       std::size_t parts)
{
    const std::vector<std::size_t> starts = StretchStarts(text, std::max<std::size_t>(parts, 1));
    const std::size_t count = starts.size();
    const auto untilOf = [&](std::size_t k) {
        return k + 1 < count ? starts[k + 1] : text.size();
    };
    std::vector<Reader> readers(count, Reader(text, sourceKind));
    for (std::size_t k = 0; k < count; ++k)
        readers[k].Reserve(untilOf(k) - starts[k]);

    // The calling thread reads the first stretch, then it and the other threads take the next
    // unread stretch until none is left: a thread that a busy core slows down reads fewer. Each
    // stretch is read from its start on as if the reading began there, keeping the stops it took
    // near its start.
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> nextStretch = 1;
    const auto readStretches = [&] {
        for (std::size_t k = nextStretch++; k < count; k = nextStretch++) {
            try {
                readers[k].Read(starts[k], untilOf(k), starts[k] + kJoinWindow);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    {
        // A jthread joins when it goes, so a failure here never leaves one running.
        std::vector<std::jthread> threads;
        const std::size_t threadCount = count > 1 ? std::min(count, ThreadCount()) : 1;
        for (std::size_t t = 1; t < threadCount; ++t) {
            try {
                threads.emplace_back(readStretches);
            } catch (const std::system_error&) {
                break; // no more threads to be had: the ones there read the rest
            }
        }
        readers[0].Read(0, untilOf(0), 0);
        readStretches();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }

    // The one pass goes on from where the reading so far ended, the first stop past the
    // stretch before. From a stop that the next stretch's reading took too, the two readings are
    // the same; until they meet, the pass reads on itself, stop by stop, and where they do not
    // meet near the stretch's start (a look-ahead that ran far into it), it reads the stretch.
    Reader& whole = readers[0];
    for (std::size_t k = 1; k < count; ++k) {
        const std::vector<Stop>& stops = readers[k].Stops();
        while (true) {
            const std::size_t at = whole.End();
            const auto joint = std::lower_bound(
                stops.begin(), stops.end(), at,
                [](const Stop& stop, std::size_t position) { return stop.at < position; });
            if (joint == stops.end()) {
                whole.Read(at, untilOf(k), 0);
                break;
            }
            if (joint->at == at) {
                whole.Join(readers[k], *joint);
                break;
            }
            whole.Read(at, at + 1, 0); // this stop alone
        }
    }
    return whole.Finish();
}

std::string SourceEntryKey(const SourceEntry& entry)
{
    std::string key(SchemeOf(entry.protocol));
    key += "://";
    AppendHostPort(key, entry.host, entry.port);
    return key;
}

std::string SourceEntryUrl(const SourceEntry& entry)
{
    std::string url(SchemeOf(entry.protocol));
    url += "://";
    if (!entry.user.empty() || !entry.password.empty()) {
        AppendPercentEncoded(url, entry.user);
        if (!entry.password.empty()) {
            url += ':';
            AppendPercentEncoded(url, entry.password);
        }
        url += '@';
    }
    AppendHostPort(url, entry.host, entry.port);
    return url;
}
