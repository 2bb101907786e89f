/*
 * Finds proxy entries in free text in one forward pass. The pass jumps to the next digit, colon or
 * opening bracket, and the handler for that character tries to read an entry there and returns the
 * position where the search goes on. Bare addresses take the protocol the caller passes in, URLs
 * the one their scheme names. New entries are kept in the order they appear, while repeats,
 * refused candidates and foreign schemes are only counted. Two further functions write an entry
 * back as text, one as its identity and one as a full URL.
 */
#include "ReadSourceEntries.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

// Every x86-64 processor has SSE2; other processors take the plain loop.
// QUILLBOX_SCALAR_SCAN forces the plain loop, so that its tests run here too.
#if defined(__SSE2__) && !defined(QUILLBOX_SCALAR_SCAN)
#define QUILLBOX_SOURCES_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// Look-ahead bounds: every attempt reads a bounded stretch, so the pass stays linear.
constexpr std::size_t kMaxGap = 256;      // between an address and the port in the next field
constexpr std::size_t kMaxScheme = 32;    // backwards from "://"
constexpr std::size_t kMaxUserInfo = 256; // "user:password" before the '@'
constexpr std::size_t kMaxHostName = 253;
// The longest text form, with an IPv4 tail, has 45 characters; INET6_ADDRSTRLEN adds one for the
// terminator.
constexpr std::size_t kMaxIpv6 = 45;

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool IsAlpha(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsAlnum(char16_t c)
{
    return IsDigit(c) || IsAlpha(c);
}

// Callers pass ASCII only. The cast keeps just the low byte, so U+0170 would come out as 'p'.
char AsciiLower(char16_t c)
{
    return static_cast<char>((c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c);
}

bool IsOneOf(char16_t c, std::u16string_view set)
{
    return set.find(c) != std::u16string_view::npos;
}

// Characters that make a token of what stands before an address: "a1.2.3.4", "5.1.2.3.4",
// "user@1.2.3.4", "/list/1.2.3.4".
bool GluesBefore(char16_t c)
{
    return IsAlnum(c) || IsOneOf(c, u"_.-:@/\\%+");
}

// RFC 3986 userinfo without the sub-delimiters that end a field in CSV and JSON (, ; ' ( )).
bool IsUserInfoChar(char16_t c)
{
    return IsAlnum(c) || IsOneOf(c, u"-._~%!$&*+=:");
}

bool IsGapChar(char16_t c)
{
    return IsOneOf(c, u" \t\r\n\v\f\u00A0\u3000\uFEFF,;|:=\"'");
}

// What follows an address or a port glues it into a longer token: a letter, digit or '_', or
// one of `joiners` directly before a letter or digit ("1.2.3.4.5", "1.2.3.4:80-90").
bool GluedAfter(std::u16string_view text, std::size_t i, std::u16string_view joiners)
{
    if (i >= text.size())
        return false;
    const char16_t c = text[i];
    if (IsAlnum(c) || c == u'_')
        return true;
    return IsOneOf(c, joiners) && i + 1 < text.size() && IsAlnum(text[i + 1]);
}

constexpr std::u16string_view kJoiners = u".-:@%+~";
// After an address a colon starts its port.
constexpr std::u16string_view kAddressJoiners = u".-@%+~";
// A port in the next field is also no port before a slash: "12/05/2024".
constexpr std::u16string_view kFieldJoiners = u".-:@%+~/";

std::size_t SkipDigits(std::u16string_view text, std::size_t i)
{
    while (i < text.size() && IsDigit(text[i]))
        ++i;
    return i;
}

// 1-5 digits (leading zeros read as decimal), 1-65535; 0 when it is none.
std::uint16_t PortOf(std::u16string_view digits)
{
    if (digits.empty() || digits.size() > 5)
        return 0;
    // Five digits give at most 99999, so the sum cannot overflow before the range check. "00080"
    // reads as 80, while "000080" is already refused for its length.
    unsigned value = 0;
    for (const char16_t c : digits)
        value = value * 10 + static_cast<unsigned>(c - u'0');
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

// `address` means something only when `valid` is set: a group that is too long is left out of it,
// and a fifth group shifts the first one out.
struct DottedRun
{
    std::size_t end = 0; // just after the run of dotted numbers
    int groups = 0;
    bool valid = false; // four groups, each of 1-3 digits and at most 255
    std::uint32_t address = 0;
};

// The longest run "digits(.digits)*" from `i`, which is a digit.
DottedRun ReadDotted(std::u16string_view text, std::size_t i)
{
    DottedRun run;
    bool octetsFit = true;
    while (true) {
        const std::size_t start = i;
        i = SkipDigits(text, i);
        ++run.groups;
        // An overlong group is not summed, which keeps `value` from overflowing. The run is still
        // read to its end, so the caller can resume behind it and not in its middle.
        if (i - start > 3) {
            octetsFit = false;
        } else {
            unsigned value = 0;
            for (std::size_t k = start; k < i; ++k)
                value = value * 10 + static_cast<unsigned>(text[k] - u'0');
            octetsFit = octetsFit && value <= 255;
            run.address = (run.address << 8) | (value & 0xFF);
        }
        // A dot belongs to the run only with a digit behind it, so "1.2.3.4." ends in front of its
        // last dot.
        if (i + 1 < text.size() && text[i] == u'.' && IsDigit(text[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    run.end = i;
    run.valid = run.groups == 4 && octetsFit;
    return run;
}

std::string Ipv4Text(std::uint32_t address)
{
    char buffer[16];
    char* out = buffer;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned octet = (address >> shift) & 0xFF;
        // The tens digit is written here even when it is zero: 105 gives '1', leaves 5, gives '0'
        // for the tens and '5' below. Sharing the branch for 10 and up would turn 105 into "15".
        if (octet >= 100) {
            *out++ = static_cast<char>('0' + octet / 100);
            octet %= 100;
            *out++ = static_cast<char>('0' + octet / 10);
        } else if (octet >= 10) {
            *out++ = static_cast<char>('0' + octet / 10);
        }
        *out++ = static_cast<char>('0' + octet % 10);
        if (shift > 0)
            *out++ = '.';
    }
    return std::string(buffer, out);
}

// Bracket contents as inet_pton reads them (no zone id), in canonical form.
std::optional<std::string> Ipv6Text(std::u16string_view text)
{
    // The size check also keeps the copy and its terminator inside `narrow`.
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
    // Writing the parsed address back gives different spellings one text, so
    // "2001:DB8:0:0:0:0:0:1" and "2001:db8::1" count as the same host.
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
    // The loop runs one step past the last character, so that the end of the text closes the last
    // label just as a dot does. The size test must come first, since text[k] does not exist in
    // that step.
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k == text.size() || text[k] == u'.') {
            const std::size_t length = k - labelStart;
            // The zero length has to be tested first: for an empty label the character tests could
            // read outside the text. It also refuses "a..b" and a trailing dot.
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
    // labelStart now stands at the last label, because only a dot moves it.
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

// Userinfo characters are ASCII; "%XX" becomes its byte. A broken escape refuses the entry.
std::optional<std::string> PercentDecoded(std::u16string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] != u'%') {
            decoded += static_cast<char>(text[k]);
            continue;
        }
        // Both hex digits must be there: "%4" at the end is refused, while "%40" gives 4 * 16 + 0
        // = 64, an '@'.
        if (k + 2 >= text.size())
            return std::nullopt;
        const int high = HexValue(text[k + 1]);
        const int low = HexValue(text[k + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        k += 2;
    }
    return decoded;
}

// Compares whole names without regard to case. As http and https map to one protocol, the same
// host and port under both schemes make a single entry; the same goes for the two spellings of
// SOCKS4 and of SOCKS5.
std::optional<ProxyProtocol> ProtocolOfScheme(std::u16string_view scheme)
{
    struct Known
    {
        std::string_view name;
        ProxyProtocol protocol;
    };
    static constexpr std::array<Known, 6> kKnown{{
        {"http", ProxyProtocol::Http},
        {"https", ProxyProtocol::Http},
        {"socks4", ProxyProtocol::Socks4},
        {"socks4a", ProxyProtocol::Socks4},
        {"socks5", ProxyProtocol::Socks5},
        {"socks5h", ProxyProtocol::Socks5},
    }};
    for (const Known& known : kKnown) {
        // Equal sizes are also what keeps the index into known.name in range below.
        if (known.name.size() != scheme.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < scheme.size() && same; ++k)
            same = AsciiLower(scheme[k]) == known.name[k];
        if (same)
            return known.protocol;
    }
    return std::nullopt;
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

// The first stop at or after `i`, or the text's size. Most of a page is neither, so this loop is
// the reader's floor: eight units at a time where SSE2 is there.
std::size_t NextStop(std::u16string_view text, std::size_t i)
{
    const std::size_t n = text.size();
#if defined(QUILLBOX_SOURCES_SSE2)
    const __m128i zero = _mm_set1_epi16(u'0');
    // Subtracting '0' wraps units below it to large values, and the saturating subtraction of 9
    // then leaves zero for digits alone: '7' gives 7, then 0; ':' gives 10, then 1; '/' gives
    // 65535, then 65526.
    const __m128i nine = _mm_set1_epi16(9);
    const __m128i colon = _mm_set1_epi16(u':');
    const __m128i bracket = _mm_set1_epi16(u'[');
    // A block is loaded only when all eight units lie inside the text; the plain loop below takes
    // the remainder.
    while (i + 8 <= n) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // c - '0' <= 9 unsigned: a digit.
        const __m128i digit =
            _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(units, zero), nine), _mm_setzero_si128());
        const __m128i stop = _mm_or_si128(
            digit, _mm_or_si128(_mm_cmpeq_epi16(units, colon), _mm_cmpeq_epi16(units, bracket)));
        // The mask has two bits for each unit, hence the division by two: a stop in the third unit
        // sets bits 4 and 5, and 4 / 2 gives offset 2.
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
        i += 8;
    }
#endif
    // The comparison with 128 guards the table index and must stay in front of it.
    while (i < n && (text[i] >= 128 || !kStops[text[i]]))
        ++i;
    return i;
}

// IPv4 entries are told apart by one 64-bit key in an open-addressing set: a string set costs
// more than the rest of the reading on long lists.
class Ipv4Seen
{
public:
    // True when the key is new.
    bool Insert(std::uint64_t key)
    {
        // Growing before the table is more than half full leaves free slots, without which the
        // probing loop would not end. It also allocates the first table, so the mask below never
        // works on size zero.
        if ((size_ + 1) * 2 > slots_.size())
            Grow();
        const std::uint64_t stored = key + 1; // 0 marks a free slot
        // The mask replaces a modulo because the slot count is a power of two, starting at 1024
        // and doubling.
        std::size_t slot = Hash(stored) & (slots_.size() - 1);
        while (slots_[slot] != 0) {
            if (slots_[slot] == stored)
                return false;
            slot = (slot + 1) & (slots_.size() - 1);
        }
        slots_[slot] = stored;
        ++size_;
        return true;
    }

private:
    // The port and protocol sit in the upper half of the key, but the slot comes from the low
    // bits. Without the shifts, one address with many ports would pile up in a single chain of
    // slots.
    static std::size_t Hash(std::uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }

    void Grow()
    {
        std::vector<std::uint64_t> old(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        // After the swap `old` holds the earlier slots and slots_ the larger, zeroed table.
        old.swap(slots_);
        for (const std::uint64_t stored : old) {
            if (stored == 0)
                continue;
            std::size_t slot = Hash(stored) & (slots_.size() - 1);
            // The stored keys are already distinct, so looking for a free slot is enough, and
            // size_ stays as it is.
            while (slots_[slot] != 0)
                slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = stored;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

// Holds the state of one pass: the result so far and the two sets of entries already seen. Run
// moves the result out, so a Reader serves a single run, and the text it views must outlive it.
class Reader
{
public:
    Reader(std::u16string_view text, ProxyProtocol sourceKind)
        : text_(text), sourceKind_(sourceKind)
    {}

    SourceReading Run()
    {
        const std::size_t n = text_.size();
        std::size_t i = 0;
        while (true) {
            i = NextStop(text_, i);
            if (i >= n)
                break;
            // Each handler returns a position behind `i`; the loop relies on that to end.
            const char16_t c = text_[i];
            if (c == u':')
                i = AtColon(i);
            else if (c == u'[')
                i = AtBracket(i);
            else
                i = AtDigit(i);
        }
        return std::move(reading_);
    }

private:
    bool GluedBefore(std::size_t i) const { return i > 0 && GluesBefore(text_[i - 1]); }

    bool FreshIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port)
    {
        // The address fills bits 0 to 31, the port bits 32 to 47, and the protocol starts at bit
        // 48. The same address and port under another protocol is therefore a separate entry.
        const bool fresh = ipv4Seen_.Insert(std::uint64_t{address} | std::uint64_t{port} << 32 |
                                            std::uint64_t(protocol) << 48);
        reading_.duplicates += fresh ? 0 : 1;
        return fresh;
    }

    // The plain IPv4 entry, the bulk of most lists: built in place once it is known to be new.
    void AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port)
    {
        if (!FreshIpv4(protocol, address, port))
            return;
        SourceEntry& entry = reading_.entries.emplace_back();
        entry.protocol = protocol;
        entry.host = Ipv4Text(address);
        entry.port = port;
    }

    // `ipv4` holds the address when the host is an IPv4 one, which selects the number set; names
    // and IPv6 hosts go by their text key. Neither key contains the credentials, so of two entries
    // that differ only in user or password the first one stays.
    void Add(SourceEntry entry, std::optional<std::uint32_t> ipv4)
    {
        const bool fresh = ipv4 ? FreshIpv4(entry.protocol, *ipv4, entry.port)
                                : otherSeen_.insert(SourceEntryKey(entry)).second;
        // FreshIpv4 has already counted its own repeats, so only the string set's are counted
        // here.
        if (fresh)
            reading_.entries.push_back(std::move(entry));
        else if (!ipv4)
            ++reading_.duplicates;
    }

    std::size_t AtDigit(std::size_t i)
    {
        if (GluedBefore(i))
            return SkipDigits(text_, i);
        const DottedRun run = ReadDotted(text_, i);
        if (run.groups < 4)
            return run.end; // a number, a date or a three-number version: no address
        if (!run.valid || GluedAfter(text_, run.end, kAddressJoiners)) {
            ++reading_.refused;
            return run.end;
        }
        // Equal start and end stand for "no port": PortOf gives 0 for the empty text, and the
        // candidate is refused below. The glue checks use this by setting portEnd back to
        // portStart.
        std::size_t portStart = run.end;
        std::size_t portEnd = run.end;
        // A colon with a digit behind it settles where the port is. If that port turns out glued,
        // the next field is not tried instead.
        if (run.end + 1 < text_.size() && text_[run.end] == u':' && IsDigit(text_[run.end + 1])) {
            portStart = run.end + 1;
            portEnd = SkipDigits(text_, portStart);
            if (GluedAfter(text_, portEnd, kJoiners))
                portEnd = portStart; // "1.2.3.4:80:user:pass", "1.2.3.4:8080a"
        } else if (const std::optional<std::size_t> field = FieldPort(run.end)) {
            portStart = *field;
            portEnd = SkipDigits(text_, portStart);
            if (GluedAfter(text_, portEnd, kFieldJoiners))
                portEnd = portStart;
        }
        const std::uint16_t port = PortOf(text_.substr(portStart, portEnd - portStart));
        if (port == 0) {
            ++reading_.refused;
            return run.end;
        }
        AddIpv4(sourceKind_, run.address, port);
        return portEnd;
    }

    // Where the port in the next field starts, after an address ending at `i`.
    std::optional<std::size_t> FieldPort(std::size_t i) const
    {
        const std::size_t limit = std::min(text_.size(), i + kMaxGap);
        bool keyWord = false;
        while (i < limit) {
            const char16_t c = text_[i];
            // A digit directly behind a letter, as in "port8080", is part of a word. The address
            // in front makes i - 1 a valid index.
            if (IsDigit(c))
                return IsAlpha(text_[i - 1]) ? std::nullopt : std::optional<std::size_t>(i);
            if (IsGapChar(c)) {
                ++i;
            } else if (c == u'<') {
                ++i;
                // Tags are skipped whole, so a digit in an attribute, such as <td width="5">, is
                // not taken for the port.
                while (i < limit && text_[i] != u'>' && text_[i] != u'<')
                    ++i;
                // A tag that is cut off by the limit or by another '<' ends the search without a
                // port.
                if (i == limit || text_[i] != u'>')
                    return std::nullopt;
                ++i;
            } else if (IsAlpha(c) || c == u'_') {
                // A second word means that another field has begun, so its number is not this
                // address's port.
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

    // Looks for "port" anywhere in the word, ignoring case, so "proxyPort" and "PORT_NUMBER" both
    // pass.
    static bool NamesPort(std::u16string_view word)
    {
        if (word.size() > 32)
            return false;
        // Written as k + 4 <= size because size - 4 would wrap around for shorter words.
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
        // One unit more than the longest address, so that the bracket closing it is still found.
        // `i` lies inside the text, so i + 1 is at most its size and substr does not throw.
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
            const std::size_t portEnd = SkipDigits(text_, end + 1);
            // A glued port leaves `port` at 0, like a missing one, and the candidate is refused;
            // the search still resumes behind its digits.
            if (!GluedAfter(text_, portEnd, kJoiners))
                port = PortOf(text_.substr(end + 1, portEnd - end - 1));
            end = portEnd;
        }
        if (port == 0) {
            ++reading_.refused;
            return end;
        }
        Add({sourceKind_, std::move(*host), port, {}, {}}, std::nullopt);
        return end;
    }

    // "scheme://": the scheme is read backwards from the colon.
    std::size_t AtColon(std::size_t i)
    {
        if (i + 2 >= text_.size() || text_[i + 1] != u'/' || text_[i + 2] != u'/')
            return i + 1;
        // The backward scan is bounded. When a longer run is cut off, the character before `start`
        // is itself a scheme character, and unless it is a '+', '-' or '.', it too counts as glue
        // below.
        std::size_t start = i;
        while (start > 0 && i - start < kMaxScheme &&
               (IsAlnum(text_[start - 1]) || IsOneOf(text_[start - 1], u"+.-")))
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
        while (i < text_.size() && (IsUserInfoChar(text_[i]) || IsOneOf(text_[i], u"@[]")))
            ++i;
        return i;
    }

    // "[user[:password]@]host:port" from `i`; where it ends, or nothing when it does not read.
    std::optional<std::size_t> ReadUrl(ProxyProtocol protocol, std::size_t i)
    {
        SourceEntry entry;
        entry.protocol = protocol;
        const std::size_t n = text_.size();

        // Whether credentials are there shows only at the '@'. Without one, `i` stays put and the
        // same characters are read again as the host.
        std::size_t at = i;
        while (at < n && at - i < kMaxUserInfo && IsUserInfoChar(text_[at]))
            ++at;
        if (at < n && text_[at] == u'@') {
            const std::u16string_view userInfo = text_.substr(i, at - i);
            // Split at the first colon and decoded afterwards: "a%3Ab:c" gives the user "a:b" and
            // the password "c", and further colons stay in the password.
            const std::size_t colon = userInfo.find(u':');
            std::optional<std::string> user = PercentDecoded(userInfo.substr(0, colon));
            std::optional<std::string> password = colon == std::u16string_view::npos
                                                      ? std::optional<std::string>(std::string())
                                                      : PercentDecoded(userInfo.substr(colon + 1));
            if (!user || !password)
                return std::nullopt;
            entry.user = std::move(*user);
            entry.password = std::move(*password);
            i = at + 1;
        }

        std::optional<std::uint32_t> ipv4;
        std::size_t hostEnd = i;
        if (i < n && text_[i] == u'[') {
            const std::size_t close = text_.substr(i + 1, kMaxIpv6 + 1).find(u']');
            if (close == std::u16string_view::npos)
                return std::nullopt;
            std::optional<std::string> host = Ipv6Text(text_.substr(i + 1, close));
            if (!host)
                return std::nullopt;
            entry.host = std::move(*host);
            // `close` counts from i + 1, so the bracket is at i + 1 + close and the host ends one
            // behind it.
            hostEnd = i + close + 2;
        } else {
            // The bound lets one character more than allowed through, so HostNameText refuses an
            // overlong name instead of accepting its shortened front.
            while (hostEnd < n && hostEnd - i <= kMaxHostName &&
                   (IsAlnum(text_[hostEnd]) || text_[hostEnd] == u'.' || text_[hostEnd] == u'-'))
                ++hostEnd;
            const std::u16string_view host = text_.substr(i, hostEnd - i);
            // A host made only of digits and dots must read as a full IPv4 address; "1.2.3" is
            // refused and not tried as a name.
            bool dotted = !host.empty();
            for (const char16_t c : host)
                dotted = dotted && (IsDigit(c) || c == u'.');
            if (dotted) {
                // ReadDotted needs a digit at its start, which ".1.2.3" does not offer.
                if (!IsDigit(host.front()))
                    return std::nullopt;
                const DottedRun run = ReadDotted(text_, i);
                // The end must match as well: in "1.2.3.4." the run stops before the last dot,
                // although its four groups are valid.
                if (!run.valid || run.end != hostEnd)
                    return std::nullopt;
                ipv4 = run.address;
                entry.host = Ipv4Text(run.address);
            } else {
                std::optional<std::string> name = HostNameText(host);
                if (!name)
                    return std::nullopt;
                entry.host = std::move(*name);
            }
        }

        // No default port is assumed, so a URL without an explicit one is refused.
        if (hostEnd + 1 >= n || text_[hostEnd] != u':')
            return std::nullopt;
        const std::size_t portEnd = SkipDigits(text_, hostEnd + 1);
        entry.port = PortOf(text_.substr(hostEnd + 1, portEnd - hostEnd - 1));
        // An '@' or '[' right behind the port refuses the URL even when no letter or digit
        // follows, a case GluedAfter lets through.
        if (entry.port == 0 || GluedAfter(text_, portEnd, kJoiners) ||
            (portEnd < n && IsOneOf(text_[portEnd], u"@[")))
            return std::nullopt;
        Add(std::move(entry), ipv4);
        return portEnd;
    }

    std::u16string_view text_;
    ProxyProtocol sourceKind_;
    SourceReading reading_;
    Ipv4Seen ipv4Seen_;
    std::unordered_set<std::string> otherSeen_;
};

void AppendHostPort(std::string& out, const SourceEntry& entry)
{
    // Host names and IPv4 texts hold no colon, so one marks an IPv6 address, which needs brackets
    // to keep its own colons apart from the port's.
    const bool ipv6 = entry.host.find(':') != std::string::npos;
    if (ipv6)
        out += '[';
    out += entry.host;
    if (ipv6)
        out += ']';
    out += ':';
    out += std::to_string(entry.port);
}

} // namespace

SourceReading ReadSourceEntries(std::u16string_view text, ProxyProtocol sourceKind)
{
    return Reader(text, sourceKind).Run();
}

// Reader::Add uses this text to recognise repeats, so a change here changes what counts as one. It
// should stay in step with the number key in FreshIpv4, which is built from protocol, address and
// port too.
std::string SourceEntryKey(const SourceEntry& entry)
{
    std::string key(SchemeOf(entry.protocol));
    key += "://";
    AppendHostPort(key, entry);
    return key;
}

std::string SourceEntryUrl(const SourceEntry& entry)
{
    std::string url(SchemeOf(entry.protocol));
    url += "://";
    // With both parts empty the '@' is left out as well. A user alone is written without a colon,
    // and a password alone starts with one.
    if (!entry.user.empty() || !entry.password.empty()) {
        AppendPercentEncoded(url, entry.user);
        if (!entry.password.empty()) {
            url += ':';
            AppendPercentEncoded(url, entry.password);
        }
        url += '@';
    }
    AppendHostPort(url, entry);
    return url;
}
