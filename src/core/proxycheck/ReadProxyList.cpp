/*
 * Reads a proxy list from text, one proxy per line, into entries with a normalized host.
 * ReadProxyList cuts the text into lines and the lines into tokens; ReadLine then takes
 * credentials, address and port off the front and treats the rest as type and location. The
 * parsers return nothing for text they refuse, which makes the whole line count as skipped.
 * Because hosts are stored in one canonical spelling, a proxy written in two ways is still
 * recognized as a duplicate.
 */
#include "ReadProxyList.h"

#include <arpa/inet.h>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>

namespace {

// The no-break space and the full-width ideographic space part columns just as space and tab do.
// Line breaks are absent because ReadProxyList has already split on them.
bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\u00A0' || c == u'\u3000';
}

// ASCII digits only; full-width ones are refused, which the conversions by subtracting u'0' rely
// on.
bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool IsAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t AsciiLower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Only called on text already known to be ASCII.
std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (const char16_t c : text)
        narrow += static_cast<char>(c);
    return narrow;
}

// A piece of a line between blanks. The text is a view, so the line has to outlive it; begin lets
// ReadLine cut a span of several tokens out of the line.
struct Token
{
    std::size_t begin; // in the line
    std::u16string_view text;
};

std::vector<Token> Tokens(std::u16string_view line)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        const std::size_t begin = i;
        while (i < line.size() && !IsBlank(line[i]))
            ++i;
        // Blanks at the end of the line leave an empty piece here, which is dropped.
        if (i > begin)
            tokens.push_back({begin, line.substr(begin, i - begin)});
    }
    return tokens;
}

// Digits only, 1-65535 (leading zeros read as decimal).
std::optional<std::uint16_t> ParsePort(std::u16string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned long value = 0;
    for (const char16_t c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - u'0');
        // Checked after each digit, so a long run of digits is refused before the value can
        // overflow.
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Dotted decimal, each octet 0-255. Leading zeros are dropped from the stored form: curl and
// browsers would read "010" as octal.
std::optional<std::string> ParseIpv4(std::u16string_view text)
{
    std::string canonical;
    int octets = 0;
    std::size_t i = 0;
    while (true) {
        unsigned value = 0;
        std::size_t digits = 0;
        while (i < text.size() && IsDigit(text[i]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - u'0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        canonical += std::to_string(value);
        ++octets;
        if (i == text.size())
            break;
        // Refuses a dot after the fourth octet; a dot after the third with nothing behind it fails
        // on the next round, where no digit is found.
        if (text[i] != u'.' || octets == 4)
            return std::nullopt;
        canonical += '.';
        ++i;
    }
    if (octets != 4)
        return std::nullopt;
    return canonical;
}

// Any IPv6 text form inet_pton takes (no zone id), stored in its canonical form.
std::optional<std::string> ParseIpv6(std::u16string_view text)
{
    // 45 characters is the longest text form of an IPv6 address, one with an IPv4 tail written in
    // full.
    if (text.empty() || text.size() > 45)
        return std::nullopt;
    // Has to precede Narrow, which keeps only the low byte: U+0131 would turn into the digit '1'.
    // It also keeps out the '%' of a zone id.
    for (const char16_t c : text) {
        if (!(IsDigit(c) || IsAsciiLetter(c) || c == u':' || c == u'.'))
            return std::nullopt;
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, Narrow(text).c_str(), &address) != 1)
        return std::nullopt;
    // Writing the parsed address back gives one spelling for each address: "2001:DB8:0:0::1"
    // becomes "2001:db8::1".
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    if (inet_ntop(AF_INET6, &address, canonical.data(), canonical.size()) == nullptr)
        return std::nullopt;
    return std::string(canonical.data());
}

// Letters, digits and hyphens in labels of 1-63 characters, neither starting nor ending with a
// hyphen; stored in lower case. A name whose last label is a number ("1.2.3", "10.0.0.0x1") is
// refused: URL parsers read it as an IPv4 address in a shorthand form.
std::optional<std::string> ParseHostName(std::u16string_view text)
{
    if (text.empty() || text.size() > 253)
        return std::nullopt;
    std::string name;
    name.reserve(text.size());
    std::size_t labelStart = 0;
    // Runs one step past the last character, so that the final label gets the same checks as one
    // followed by a dot.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'.') {
            const std::size_t length = i - labelStart;
            // The empty label is tested first, which keeps the two hyphen tests inside the text. A
            // dot at the end of the name leaves an empty label and is refused.
            if (length == 0 || length > 63 || text[labelStart] == u'-' || text[i - 1] == u'-')
                return std::nullopt;
            if (i < text.size())
                name += '.';
            labelStart = i + 1;
            continue;
        }
        const char16_t c = text[i];
        if (!(IsDigit(c) || IsAsciiLetter(c) || c == u'-'))
            return std::nullopt;
        name += static_cast<char>(AsciiLower(c));
    }
    // In a name without a dot, rfind gives npos, and adding 1 wraps it to 0: the whole name is the
    // last label.
    const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
    bool allDigits = true;
    for (const char c : last)
        allDigits = allDigits && c >= '0' && c <= '9';
    // The name is in lower case by now, so "0X1F" is caught as well. A bare "0x" counts as a
    // number too.
    bool hexNumber = last.size() >= 2 && last[0] == '0' && last[1] == 'x';
    for (std::size_t i = 2; hexNumber && i < last.size(); ++i) {
        const char c = last[i];
        hexNumber = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (allDigits || hexNumber)
        return std::nullopt;
    return name;
}

std::optional<std::string> ParseAddress(std::u16string_view text)
{
    if (text.size() >= 2 && text.front() == u'[' && text.back() == u']')
        return ParseIpv6(text.substr(1, text.size() - 2));
    if (text.find(u':') != std::u16string_view::npos)
        return ParseIpv6(text);
    if (auto ipv4 = ParseIpv4(text))
        return ipv4;
    return ParseHostName(text);
}

struct AddressAndPort
{
    std::string host;
    std::uint16_t port;
};

// "address:port" in one token: "192.0.2.1:80", "[2001:db8::1]:80", "proxy.example:3128".
std::optional<AddressAndPort> ParseJoined(std::u16string_view text)
{
    // Finds the colon that starts the port: right behind the closing bracket, or else the only one
    // in the token. With several colons and no brackets, an address could not be told from its
    // port, so ReadLine looks for the port in the next token.
    std::size_t colon = std::u16string_view::npos;
    if (!text.empty() && text.front() == u'[') {
        const std::size_t close = text.find(u']');
        if (close == std::u16string_view::npos || close + 1 >= text.size() ||
            text[close + 1] != u':')
            return std::nullopt;
        colon = close + 1;
    } else {
        colon = text.find(u':');
        if (colon == std::u16string_view::npos ||
            text.find(u':', colon + 1) != std::u16string_view::npos)
            return std::nullopt; // no colon, or a bare IPv6 address
    }
    auto host = ParseAddress(text.substr(0, colon));
    auto port = ParsePort(text.substr(colon + 1));
    if (!host || !port)
        return std::nullopt;
    return AddressAndPort{std::move(*host), *port};
}

// Words list sites print in the type column: protocols and anonymity levels.
bool IsTypeWord(std::u16string_view token)
{
    static constexpr std::array<std::u16string_view, 14> kLatin{
        u"http",    u"https",      u"socks", u"socks4",    u"socks4a", u"socks5",      u"socks4/5",
        u"socks5h", u"http/https", u"elite", u"anonymous", u"anon",    u"transparent", u"high"};
    static constexpr std::array<std::u16string_view, 10> kChinese{
        u"高匿", u"高匿名", u"超匿",     u"透明",     u"普匿",
        u"匿名", u"普通",   u"普通匿名", u"高匿代理", u"透明代理"};
    // The longest Latin word, "transparent", has 11 characters, so a longer token needs no
    // lower-case copy. The Chinese words have no case and are compared as they stand.
    if (token.size() <= 11) {
        std::u16string lower(token);
        for (char16_t& c : lower)
            c = AsciiLower(c);
        for (const std::u16string_view word : kLatin) {
            if (lower == word)
                return true;
        }
    }
    for (const std::u16string_view word : kChinese) {
        if (token == word)
            return true;
    }
    return false;
}

int HexValue(char16_t c)
{
    if (IsDigit(c))
        return c - u'0';
    const char16_t lower = AsciiLower(c);
    return lower >= u'a' && lower <= u'f' ? lower - u'a' + 10 : -1;
}

// Percent-encoded ASCII (as the lists write credentials); nothing when it does not read.
std::optional<std::string> PercentDecoded(std::u16string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Applies to characters written out: blanks, control characters and non-ASCII are refused,
        // while an escape may stand for any byte.
        if (text[i] >= 0x80 || text[i] <= 0x20)
            return std::nullopt;
        if (text[i] != u'%') {
            decoded += static_cast<char>(text[i]);
            continue;
        }
        // An escape needs two hex digits after the percent sign, so "%4" at the end is refused.
        // "%3A" gives 3 * 16 + 10 = 58, a colon.
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
            return std::nullopt;
        decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return decoded;
}

// "user:password@" in front of the address: taken off the token into the entry.
bool TakeCredentials(std::u16string_view& address, ProxyEntry& entry)
{
    const std::size_t at = address.rfind(u'@');
    if (at == std::u16string_view::npos)
        return true;
    const std::u16string_view userInfo = address.substr(0, at);
    const std::size_t colon = userInfo.find(u':');
    std::optional<std::string> user = PercentDecoded(userInfo.substr(0, colon));
    std::optional<std::string> password = colon == std::u16string_view::npos
                                              ? std::optional<std::string>(std::string())
                                              : PercentDecoded(userInfo.substr(colon + 1));
    // Refuses a bare "@" or ":@" as well. The entry and the address change only once both parts
    // have been read.
    if (!user || !password || (user->empty() && password->empty()))
        return false;
    entry.user = std::move(*user);
    entry.password = std::move(*password);
    address.remove_prefix(at + 1);
    return true;
}

// Needs at least one token, and tokens that were cut from this same line. Returns nothing when the
// credentials, the address or the port do not read; type and location cannot make it fail.
std::optional<ProxyEntry> ReadLine(std::u16string_view line, const std::vector<Token>& tokens)
{
    ProxyEntry entry;
    std::u16string_view address = tokens[0].text;
    if (!TakeCredentials(address, entry))
        return std::nullopt;
    std::size_t next = 0;
    if (auto joined = ParseJoined(address)) {
        entry.host = std::move(joined->host);
        entry.port = joined->port;
        next = 1;
    } else {
        if (tokens.size() < 2)
            return std::nullopt;
        auto host = ParseAddress(address);
        auto port = ParsePort(tokens[1].text);
        if (!host || !port)
            return std::nullopt;
        entry.host = std::move(*host);
        entry.port = *port;
        next = 2;
    }
    if (next < tokens.size()) {
        std::size_t typeEnd = next + 1; // the first token after the port is always the type
        while (typeEnd < tokens.size() && IsTypeWord(tokens[typeEnd].text))
            ++typeEnd;
        const Token& lastType = tokens[typeEnd - 1];
        // Cut from the line rather than joined from tokens, so the spacing between the words stays
        // as printed.
        entry.type = std::u16string(line.substr(
            tokens[next].begin, lastType.begin + lastType.text.size() - tokens[next].begin));
        if (typeEnd < tokens.size()) {
            const Token& lastToken = tokens.back();
            entry.location = std::u16string(
                line.substr(tokens[typeEnd].begin,
                            lastToken.begin + lastToken.text.size() - tokens[typeEnd].begin));
        }
    }
    return entry;
}

} // namespace

ProxyListReading ReadProxyList(std::u16string_view listText)
{
    ProxyListReading reading;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    // Equality lets an empty last line through, which is harmless because it has no tokens. Text
    // without a final line break still has its last line read.
    while (start <= listText.size()) {
        std::size_t end = start;
        while (end < listText.size() && listText[end] != u'\r' && listText[end] != u'\n')
            ++end;
        const std::u16string_view line = listText.substr(start, end - start);
        // CRLF is taken as one break; a lone CR or LF ends a line as well.
        if (end < listText.size() && listText[end] == u'\r' && end + 1 < listText.size() &&
            listText[end + 1] == u'\n')
            ++end;
        start = end + 1;

        const std::vector<Token> tokens = Tokens(line);
        // Blank lines are not counted as skipped, and ReadLine relies on there being a first
        // token.
        if (tokens.empty())
            continue;
        std::optional<ProxyEntry> entry = ReadLine(line, tokens);
        if (!entry) {
            ++reading.skippedLines;
            continue;
        }
        // The same proxy with other credentials is still the same proxy.
        if (!seen.insert(HostPort(ProxyEntry{entry->host, entry->port, {}, {}})).second) {
            ++reading.duplicateLines;
            continue;
        }
        // Entries keep the order of their lines in the list.
        reading.entries.push_back(std::move(*entry));
    }
    return reading;
}
