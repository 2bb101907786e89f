#include "ReadSourceEntries.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace std::literals;

namespace {

constexpr ProxyProtocol H = ProxyProtocol::Http;
constexpr ProxyProtocol S4 = ProxyProtocol::Socks4;
constexpr ProxyProtocol S5 = ProxyProtocol::Socks5;

std::string Describe(const SourceEntry& e)
{
    return std::string(SchemeOf(e.protocol)) + " " + e.host + " " + std::to_string(e.port) +
           " user=" + e.user + " password=" + e.password;
}

std::string Describe(const std::vector<SourceEntry>& entries)
{
    std::string text;
    for (const SourceEntry& e : entries)
        text += Describe(e) + "\n";
    return text;
}

struct ShapeCase
{
    const char* name;
    std::u16string_view text;
    ProxyProtocol sourceKind;
    std::vector<SourceEntry> expected;
};

void PrintTo(const ShapeCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::u16string kLongGap = u"203.0.113.5" + std::u16string(300, u' ') + u"8080";
const std::u16string kLongLogin = u"203.0.113.5:8080:a:" + std::u16string(300, u'b');

const ShapeCase kShapes[] = {
    // Address and port in one token.
    {"IpPortTakesSourceKind", u"203.0.113.5:8080", S5, {{S5, "203.0.113.5", 8080, "", ""}}},
    {"HighestPortAndZeroOctets", u"0.0.0.0:65535", H, {{H, "0.0.0.0", 65535, "", ""}}},
    {"LeadingZerosReadAsDecimal", u"192.000.002.010:0080", H, {{H, "192.0.2.10", 80, "", ""}}},
    {"EndOfSentence", u"Try 203.0.113.5:8080.", H, {{H, "203.0.113.5", 8080, "", ""}}},

    // Schemes decide the tab.
    {"Http", u"http://203.0.113.5:3128", S5, {{H, "203.0.113.5", 3128, "", ""}}},
    {"Https", u"https://203.0.113.5:443", S4, {{H, "203.0.113.5", 443, "", ""}}},
    {"Socks4", u"socks4://203.0.113.5:1080", H, {{S4, "203.0.113.5", 1080, "", ""}}},
    {"Socks4a", u"socks4a://203.0.113.5:1080", H, {{S4, "203.0.113.5", 1080, "", ""}}},
    {"Socks5", u"socks5://203.0.113.5:1080", H, {{S5, "203.0.113.5", 1080, "", ""}}},
    {"Socks5h", u"socks5h://203.0.113.5:1080", H, {{S5, "203.0.113.5", 1080, "", ""}}},
    {"SchemeInCapitals", u"SOCKS5://203.0.113.5:1080", H, {{S5, "203.0.113.5", 1080, "", ""}}},
    {"UrlWithPathAndQuery",
     u"<a href=\"http://203.0.113.5:8080/p?x=1\">",
     S5,
     {{H, "203.0.113.5", 8080, "", ""}}},
    {"UrlsInCsv",
     u"socks5://203.0.113.5:1080,http://203.0.113.6:80;",
     H,
     {{S5, "203.0.113.5", 1080, "", ""}, {H, "203.0.113.6", 80, "", ""}}},
    {"FtpSkipped", u"ftp://203.0.113.5:21", H, {}},
    {"VmessSkippedWhole",
     u"vmess://user@203.0.113.5:443 203.0.113.6:80",
     H,
     {{H, "203.0.113.6", 80, "", ""}}},

    // Credentials.
    {"UserAndPassword",
     u"http://alice:s3cret@203.0.113.5:3128",
     S5,
     {{H, "203.0.113.5", 3128, "alice", "s3cret"}}},
    {"PercentEncodedCredentials",
     u"socks5://us%40er:p%3Aw%2f@203.0.113.5:1080",
     H,
     {{S5, "203.0.113.5", 1080, "us@er", "p:w/"}}},
    {"ColonInPassword",
     u"socks5://bob:a:b@203.0.113.5:1080",
     H,
     {{S5, "203.0.113.5", 1080, "bob", "a:b"}}},
    {"UserWithoutPassword",
     u"http://alice@203.0.113.5:80",
     H,
     {{H, "203.0.113.5", 80, "alice", ""}}},
    {"BrokenEscapeRefused", u"http://a%4:b@203.0.113.5:80", H, {}},
    {"CredentialsWithoutSchemeRefused", u"alice:pw@203.0.113.5:80", H, {}},

    // After the port: a tag, a country, a login.
    {"TagAfterPort",
     u"203.0.113.5:8080@HTTP#北京\n203.0.113.6:1080@SOCKS5,203.0.113.7:80@",
     S5,
     {{S5, "203.0.113.5", 8080, "", ""},
      {S5, "203.0.113.6", 1080, "", ""},
      {S5, "203.0.113.7", 80, "", ""}}},
    {"TagThatLooksLikeAHostIsNoCredentialsNorEntry",
     u"203.0.113.5:8080@203.0.113.6:3128 203.0.113.7:80@proxy.example.net:3128",
     H,
     {{H, "203.0.113.5", 8080, "", ""}, {H, "203.0.113.7", 80, "", ""}}},
    {"TagAfterABadPortRefused", u"203.0.113.5:0@HTTP 203.0.113.6:65536@HTTP", H, {}},
    {"CountryOfOneWord",
     u"203.0.113.5:8080:Germany\r\n203.0.113.6:3128:CN\n",
     H,
     {{H, "203.0.113.5", 8080, "", ""}, {H, "203.0.113.6", 3128, "", ""}}},
    {"CountryWithABlank",
     u"84.17.47.150:9002:The Netherlands\n203.0.113.6:80:United States:x\n",
     S4,
     {{S4, "84.17.47.150", 9002, "", ""}, {S4, "203.0.113.6", 80, "", ""}}},
    {"LoginAfterPort",
     u"203.0.113.5:8080:alice:s3cret\r\n203.0.113.6:1080:us%40er:p%3Aw  \n",
     S5,
     {{S5, "203.0.113.5", 8080, "alice", "s3cret"}, {S5, "203.0.113.6", 1080, "us@er", "p:w"}}},
    {"LoginWhoseUserIsANumber",
     u"203.0.113.5:8080:3128:pw",
     H,
     {{H, "203.0.113.5", 8080, "3128", "pw"}}},
    {"LoginFollowedByTextIsNoLogin",
     u"203.0.113.5:8080:alice:pw elite",
     H,
     {{H, "203.0.113.5", 8080, "", ""}}},
    {"PasswordWithColonRefused", u"203.0.113.5:8080:alice:a:b", H, {}},
    {"LoginWithoutPasswordRefused", u"203.0.113.5:8080:alice:", H, {}},
    {"LoginWithBrokenEscapeRefused", u"203.0.113.5:8080:a%4:b", H, {}},
    {"LoginOnALineLongerThanAnyLogin", kLongLogin, H, {}},

    // IPv6.
    {"Ipv6WithScheme", u"socks5://[2001:DB8:0::1]:1080", H, {{S5, "2001:db8::1", 1080, "", ""}}},
    {"Ipv6WithCredentials",
     u"http://u:p@[2001:db8::2]:3128",
     S5,
     {{H, "2001:db8::2", 3128, "u", "p"}}},
    {"Ipv6WithoutScheme", u"[2001:db8::3]:8080", S4, {{S4, "2001:db8::3", 8080, "", ""}}},
    {"Ipv6WithZoneRefused", u"socks5://[fe80::1%25eth0]:1080", H, {}},
    {"Ipv6WithoutPortRefused", u"http://[2001:db8::1]/", H, {}},

    // Host names: only after a scheme.
    {"HostNameLowerCased",
     u"socks5://Proxy-1.Example.NET:1080",
     H,
     {{S5, "proxy-1.example.net", 1080, "", ""}}},
    {"HostNameWithoutScheme", u"proxy.example.net:1080", H, {}},
    {"SingleLabelName", u"http://localhost:8080", H, {}},
    {"NumericLastLabel", u"http://1.2.3:8080 http://0x7f.1:80", H, {}},
    {"NonAsciiName", u"http://代理.example:8080", H, {}},

    // The port in the next field.
    {"HtmlTable",
     u"<tr><td>203.0.113.5</td><td>8080</td><td>HTTP</td></tr>",
     H,
     {{H, "203.0.113.5", 8080, "", ""}}},
    {"HtmlAttributesAndLineBreaks",
     u"<td class=\"ip\">203.0.113.5</td>\r\n    <td class=\"port\" data-x='1'> 8080 </td>",
     S4,
     {{S4, "203.0.113.5", 8080, "", ""}}},
    {"JsonNumberPort",
     u"[{\"ip\": \"203.0.113.5\", \"port\": 8080}]",
     H,
     {{H, "203.0.113.5", 8080, "", ""}}},
    {"JsonStringPort",
     u"{\"ip\":\"203.0.113.5\",\"port\":\"8080\"}",
     H,
     {{H, "203.0.113.5", 8080, "", ""}}},
    {"JsonPortKeyNames",
     u"{\"host\":\"203.0.113.5\",\"proxy_port\":3128}"
     u"{\"address\":\"203.0.113.6\",\"Port\":80}",
     H,
     {{H, "203.0.113.5", 3128, "", ""}, {H, "203.0.113.6", 80, "", ""}}},
    {"JsonOtherFieldBetween", u"{\"ip\":\"203.0.113.5\",\"asn\":13335,\"port\":80}", H, {}},
    {"Csv", u"ip,port,type\r\n203.0.113.5,8080,HTTP,US\r\n", H, {{H, "203.0.113.5", 8080, "", ""}}},
    {"TabSeparated", u"203.0.113.5\t1080\telite", S5, {{S5, "203.0.113.5", 1080, "", ""}}},
    {"SpaceSeparated", u"203.0.113.5 80 HTTP 北京", H, {{H, "203.0.113.5", 80, "", ""}}},
    {"GapTooLong", kLongGap, H, {}},

    // Traps.
    {"DateAndTime", u"2024-05-06 12:30:00, 06.05.2024 10:30", H, {}},
    {"VersionNumber", u"v 1.2.3.4.5:80 and 1.2.3.4.5 80", H, {}},
    {"OctetOver255", u"203.0.113.256:80", H, {}},
    {"FourDigitOctet", u"203.0.0113.5:80", H, {}},
    {"PortZero", u"203.0.113.5:0 203.0.113.6 0", H, {}},
    {"PortOver65535", u"203.0.113.5:65536", H, {}},
    {"PortOfSixDigits", u"203.0.113.5:008080", H, {}},
    {"PortGluedToDigits", u"1.2.3.4:8080123", H, {}},
    {"PortGluedToLetter", u"1.2.3.4:80a", H, {}},
    {"LetterBeforeAddress", u"a1.2.3.4:80", H, {}},
    {"LetterAfterAddress", u"1.2.3.4a:80", H, {}},
    {"NextAddressIsNoPort", u"1.2.3.4 5.6.7.8:80", H, {{H, "5.6.7.8", 80, "", ""}}},
    {"NextCellAddressIsNoPort", u"<td>1.2.3.4</td><td>5.6.7.8</td>", H, {}},
    {"DateInNextField", u"1.2.3.4,2024-05-06", H, {}},
    {"SlashDateInNextField", u"1.2.3.4 12/05/2024", H, {}},
    {"DecimalInNextField", u"1.2.3.4 0.5", H, {}},
    {"SchemeWithoutPort", u"http://203.0.113.5/", H, {}},
    {"UrlPortGlued", u"http://203.0.113.5:80@evil.example", H, {}},

    // Repeats, line ends, BOM and NUL.
    {"FirstOfEachTabHostAndPort",
     u"1.2.3.4:80 1.2.3.4:80 http://1.2.3.4:80 socks5://1.2.3.4:80 http://u:p@1.2.3.4:80 "
     u"1.2.3.4:81",
     H,
     {{H, "1.2.3.4", 80, "", ""}, {S5, "1.2.3.4", 80, "", ""}, {H, "1.2.3.4", 81, "", ""}}},
    {"LineEndsBomAndNul",
     u"\uFEFF1.2.3.4:80\r\n5.6.7.8:81\0 9.9.9.9\0 82\r10.0.0.1:83\n"sv,
     H,
     {{H, "1.2.3.4", 80, "", ""}, {H, "5.6.7.8", 81, "", ""}, {H, "10.0.0.1", 83, "", ""}}},
};

class ReadSourceShape : public testing::TestWithParam<ShapeCase>
{
};

TEST_P(ReadSourceShape, GivesExactlyTheseEntries)
{
    const ShapeCase& c = GetParam();
    const SourceReading reading = ReadSourceEntries(c.text, c.sourceKind);
    EXPECT_EQ(Describe(reading.entries), Describe(c.expected));
}

// The scan reads eight units at a time and the address reader looks up to twenty ahead: every
// shape gives the same entries wherever it starts and however much text follows it.
TEST_P(ReadSourceShape, SameEntriesAtEveryOffsetAndLength)
{
    const ShapeCase& c = GetParam();
    for (std::size_t before = 0; before <= 9; ++before) {
        for (std::size_t after = 0; after <= 24; ++after) {
            const std::u16string text =
                std::u16string(before, u' ') + std::u16string(c.text) + std::u16string(after, u' ');
            const SourceReading reading = ReadSourceEntries(text, c.sourceKind);
            ASSERT_EQ(Describe(reading.entries), Describe(c.expected))
                << before << " spaces before, " << after << " after";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReadSourceShape, testing::ValuesIn(kShapes),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ReadSourceEntries, CountsWhatItSkips)
{
    const SourceReading reading =
        ReadSourceEntries(u"1.2.3.4:80 1.2.3.4:80 ftp://1.2.3.4:21 vmess://abc 1.2.3.256:80 "
                          u"http://1.2.3.4:0 1.2.3.4.5 5.6.7.8 hello 2024-05-06 3.3.3.3:3",
                          H);
    EXPECT_EQ(reading.entries.size(), 2u);
    EXPECT_EQ(reading.duplicates, 1u);
    EXPECT_EQ(reading.otherSchemes, 2u);
    // The bad octet, port 0, the version number and the address without a port.
    EXPECT_EQ(reading.refused, 4u);
}

TEST(ReadSourceEntries, EmptyAndAddressFreeText)
{
    for (const std::u16string_view text :
         {u""sv, u"\0\0\0"sv, u"\uFEFF"sv, u"::// [ ] [:: http:// 1.2.3 ]:80"sv}) {
        const SourceReading reading = ReadSourceEntries(text, H);
        EXPECT_TRUE(reading.entries.empty()) << Describe(reading.entries);
    }
}

TEST(SourceEntryText, UrlReadsBackToTheSameEntry)
{
    const SourceEntry entries[] = {
        {H, "203.0.113.5", 3128, "", ""},
        {S4, "203.0.113.5", 1080, "alice", ""},
        {S5, "2001:db8::1", 1080, "us@er", "p:w/ %"},
        {S5, "proxy.example.net", 1080, "", "only-password"},
    };
    for (const SourceEntry& entry : entries) {
        const std::string url = SourceEntryUrl(entry);
        const SourceReading reading = ReadSourceEntries(std::u16string(url.begin(), url.end()), H);
        ASSERT_EQ(reading.entries.size(), 1u) << url;
        EXPECT_EQ(Describe(reading.entries[0]), Describe(entry)) << url;
    }
    EXPECT_EQ(SourceEntryUrl(entries[2]), "socks5://us%40er:p%3Aw%2F%20%25@[2001:db8::1]:1080");
}

TEST(SourceEntryText, KeyIsProtocolHostAndPortOnly)
{
    EXPECT_EQ(SourceEntryKey({S5, "2001:db8::1", 1080, "u", "p"}), "socks5://[2001:db8::1]:1080");
    EXPECT_EQ(SourceEntryKey({H, "203.0.113.5", 80, "u", "p"}),
              SourceEntryKey({H, "203.0.113.5", 80, "", ""}));
    EXPECT_NE(SourceEntryKey({H, "203.0.113.5", 80, "", ""}),
              SourceEntryKey({S4, "203.0.113.5", 80, "", ""}));
}

// A plain reader of whitespace-separated tokens, written for clarity only: "ip:port",
// "[v6]:port", "scheme://[user[:password]@]host:port", "ip:port@tag", "ip:port:text" (a login
// "user:pass" when it is the last token of its line), or a bare IPv4 token whose port is the next
// token.
class ReferenceReader
{
public:
    static std::vector<SourceEntry> Read(const std::string& text, ProxyProtocol sourceKind)
    {
        struct Token
        {
            std::string text;
            bool endsLine = false;
        };
        std::vector<Token> tokens;
        std::string token;
        for (const char c : text + "\n") {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                if (!token.empty())
                    tokens.push_back({token});
                token.clear();
                if ((c == '\r' || c == '\n') && !tokens.empty())
                    tokens.back().endsLine = true;
            } else {
                token += c;
            }
        }
        std::vector<SourceEntry> entries;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::string& t = tokens[i].text;
            std::optional<SourceEntry> entry = AfterPort(t, sourceKind, tokens[i].endsLine);
            if (!entry)
                entry = Entry(t, sourceKind);
            if (!entry && Ipv4(t) && i + 1 < tokens.size() && Port(tokens[i + 1].text)) {
                entry = SourceEntry{sourceKind, *Ipv4(t), *Port(tokens[i + 1].text), "", ""};
                ++i;
            }
            if (entry && seen.insert(SourceEntryKey(*entry)).second)
                entries.push_back(*entry);
        }
        return entries;
    }

private:
    // "ip:port@tag", "ip:port:text" and "ip:port:user:pass"; nothing for any other token.
    static std::optional<SourceEntry> AfterPort(const std::string& token, ProxyProtocol kind,
                                                bool endsLine)
    {
        const std::size_t firstColon = token.find(':');
        if (firstColon == std::string::npos || !Ipv4(token.substr(0, firstColon)))
            return std::nullopt;
        const std::size_t portEnd = token.find_first_not_of("0123456789", firstColon + 1);
        if (portEnd == std::string::npos || (token[portEnd] != '@' && token[portEnd] != ':'))
            return std::nullopt;
        const std::optional<std::uint16_t> port =
            Port(token.substr(firstColon + 1, portEnd - firstColon - 1));
        if (!port)
            return std::nullopt;
        SourceEntry entry{kind, *Ipv4(token.substr(0, firstColon)), *port, "", ""};
        const std::string rest = token.substr(portEnd + 1);
        if (token[portEnd] == '@' || !endsLine)
            return entry; // a tag, or text with a blank after it
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos)
            return entry; // the last of three fields
        const std::string userText = rest.substr(0, colon);
        const std::string passwordText = rest.substr(colon + 1);
        const char* const loginChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789-._~%!$&*+=";
        if (userText.empty() || passwordText.empty() ||
            rest.find_first_not_of(std::string(loginChars) + ":") != std::string::npos ||
            passwordText.find(':') != std::string::npos)
            return std::nullopt;
        const std::optional<std::string> user = Decoded(userText);
        const std::optional<std::string> password = Decoded(passwordText);
        if (!user || !password)
            return std::nullopt;
        entry.user = *user;
        entry.password = *password;
        return entry;
    }

private:
    static std::optional<std::string> Ipv4(const std::string& text)
    {
        std::vector<std::string> pieces{""};
        for (const char c : text) {
            if (c == '.')
                pieces.emplace_back();
            else
                pieces.back() += c;
        }
        if (pieces.size() != 4)
            return std::nullopt;
        std::string canonical;
        for (const std::string& piece : pieces) {
            if (piece.empty() || piece.size() > 3 ||
                piece.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(piece) > 255)
                return std::nullopt;
            canonical += (canonical.empty() ? "" : ".") + std::to_string(std::stoi(piece));
        }
        return canonical;
    }

    static std::optional<std::uint16_t> Port(const std::string& text)
    {
        if (text.empty() || text.size() > 5 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int value = std::stoi(text);
        if (value < 1 || value > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

    static std::optional<std::string> Ipv6(const std::string& text)
    {
        in6_addr address{};
        char canonical[INET6_ADDRSTRLEN];
        if (text.find('%') != std::string::npos ||
            inet_pton(AF_INET6, text.c_str(), &address) != 1 ||
            inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr)
            return std::nullopt;
        return std::string(canonical);
    }

    static std::optional<std::string> Name(const std::string& text)
    {
        std::string lower;
        for (const char c : text)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::string> labels{""};
        for (const char c : lower) {
            if (c == '.')
                labels.emplace_back();
            else
                labels.back() += c;
        }
        if (labels.size() < 2 || !std::isalpha(static_cast<unsigned char>(labels.back()[0])))
            return std::nullopt;
        for (const std::string& label : labels) {
            if (label.empty() || label.front() == '-' || label.back() == '-' ||
                label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                    std::string::npos)
                return std::nullopt;
        }
        return lower;
    }

    static std::optional<std::string> Decoded(const std::string& text)
    {
        std::string decoded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                decoded += text[i];
                continue;
            }
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        return decoded;
    }

    // host:port with the host an IPv4 address, a bracketed IPv6 address or (names) a host name.
    static std::optional<SourceEntry> HostPort(const std::string& text, ProxyProtocol protocol,
                                               bool names)
    {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        const std::string host = text.substr(0, colon);
        const std::optional<std::uint16_t> port = Port(text.substr(colon + 1));
        std::optional<std::string> canonical;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            canonical = Ipv6(host.substr(1, host.size() - 2));
        else if (host.find_first_not_of("0123456789.") == std::string::npos)
            canonical = Ipv4(host);
        else if (names)
            canonical = Name(host);
        if (!canonical || !port)
            return std::nullopt;
        return SourceEntry{protocol, *canonical, *port, "", ""};
    }

    static std::optional<SourceEntry> Entry(const std::string& token, ProxyProtocol sourceKind)
    {
        const std::size_t schemeEnd = token.find("://");
        if (schemeEnd == std::string::npos)
            return HostPort(token, sourceKind, false);
        std::string scheme = token.substr(0, schemeEnd);
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ProxyProtocol protocol = H;
        if (scheme == "socks4" || scheme == "socks4a")
            protocol = S4;
        else if (scheme == "socks5" || scheme == "socks5h")
            protocol = S5;
        else if (scheme != "http" && scheme != "https")
            return std::nullopt;
        std::string rest = token.substr(schemeEnd + 3);
        std::optional<std::string> user = std::string();
        std::optional<std::string> password = std::string();
        const std::size_t at = rest.find('@');
        if (at != std::string::npos) {
            const std::string userInfo = rest.substr(0, at);
            const std::size_t colon = userInfo.find(':');
            user = Decoded(userInfo.substr(0, colon));
            if (colon != std::string::npos)
                password = Decoded(userInfo.substr(colon + 1));
            rest = rest.substr(at + 1);
        }
        std::optional<SourceEntry> entry = HostPort(rest, protocol, true);
        if (!entry || !user || !password)
            return std::nullopt;
        entry->user = *user;
        entry->password = *password;
        return entry;
    }
};

// Lines of entry tokens in every shape, valid or not, among noise that is no entry.
std::string GeneratedText(std::mt19937& random, int lines)
{
    const auto pick = [&](const auto& options) {
        return options[random() % std::size(options)];
    };
    const char* const octets[] = {"0", "1", "10", "010", "99", "203", "255", "256", "0255", "7"};
    const char* const ports[] = {"1", "80", "8080", "65535", "0080", "0", "65536", "123456"};
    const char* const schemes[] = {"http",    "HTTPS", "socks4", "socks4a", "Socks5",
                                   "socks5h", "ftp",   "vmess",  "sock5"};
    const char* const userInfos[] = {"alice:s3cret@", "bob@", "u%40x:p%3Aw@", "x:%zz@", ":only@"};
    const char* const hosts[] = {
        "[2001:db8::1]",      "[2001:DB8:0:0::2]", "[::ffff:1.2.3.4]", "[fe80::1%25eth0]",
        "Proxy7.Example.NET", "localhost",         "a-.example",       "1.2.3"};
    const char* const noise[] = {"HTTP",
                                 "elite",
                                 "北京",
                                 "anonymous",
                                 "2024-05-06",
                                 "12:30:00",
                                 "1.2.3.4.5",
                                 "v1.2.3.4",
                                 "1.2.3.4a",
                                 "a1.2.3.4:80",
                                 "1.2.3.4:80a",
                                 "1.2.3.4:8080123",
                                 "0.5",
                                 "[1]",
                                 "-",
                                 "proxy.example:80",
                                 "user@1.2.3.4:80",
                                 "1.2.3.4:80:u:p"};
    const char* const tags[] = {"HTTP#北京", "SOCKS5", "203.0.113.9:3128", "proxy.example:80"};
    const char* const fields[] = {"Germany",     "The Netherlands", "alice:s3cret", "3128:pw",
                                  "u%40x:p%3Aw", "bob:a:b",         "x:%zz",        "alice:"};
    const char* const separators[] = {" ", " ", "\t", "  "};
    const char* const lineEnds[] = {"\n", "\r\n", "\r"};

    const auto ipv4 = [&] {
        return std::string(pick(octets)) + "." + pick(octets) + "." + pick(octets) + "." +
               pick(octets);
    };
    std::string text;
    for (int line = 0; line < lines; ++line) {
        const int tokens = 1 + static_cast<int>(random() % 6);
        for (int t = 0; t < tokens; ++t) {
            if (t > 0)
                text += pick(separators);
            switch (random() % 8) {
            case 0:
                text += ipv4() + ":" + pick(ports);
                break;
            case 1:
                text += ipv4() + pick(separators) + pick(ports);
                break;
            case 2:
                text += ipv4();
                break;
            case 3: {
                text += std::string(pick(schemes)) + "://";
                if (random() % 3 == 0)
                    text += pick(userInfos);
                text += (random() % 2 == 0 ? ipv4() : std::string(pick(hosts))) + ":" + pick(ports);
                break;
            }
            case 4:
                text += std::string(pick(hosts)) + ":" + pick(ports);
                break;
            case 5:
                text += ipv4() + ":" + pick(ports) + "@" + pick(tags);
                break;
            case 6:
                text += ipv4() + ":" + pick(ports) + ":" + pick(fields);
                break;
            default:
                text += random() % 2 == 0 ? std::string(pick(noise)) : std::string(pick(ports));
            }
        }
        text += pick(lineEnds);
    }
    return text;
}

std::u16string Widened(const std::string& utf8)
{
    // The generator's only non-ASCII text is "北京"; everything else widens unit by unit.
    std::u16string wide;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8.compare(i, 6, "北京") == 0) {
            wide += u"北京";
            i += 5;
        } else {
            wide += static_cast<char16_t>(static_cast<unsigned char>(utf8[i]));
        }
    }
    return wide;
}

TEST(ReadSourceEntries, AgreesWithAPlainTokenReader)
{
    for (const unsigned seed : {1u, 2u, 3u, 42u, 20261215u}) {
        std::mt19937 random(seed);
        const ProxyProtocol kind = seed % 3 == 0 ? S4 : (seed % 3 == 1 ? S5 : H);
        const std::string text = GeneratedText(random, 3000);
        const std::vector<SourceEntry> expected = ReferenceReader::Read(text, kind);
        const SourceReading reading = ReadSourceEntries(Widened(text), kind);
        ASSERT_GT(expected.size(), 500u) << "seed " << seed; // the generator still makes entries
        ASSERT_EQ(reading.entries.size(), expected.size()) << "seed " << seed;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(Describe(reading.entries[i]), Describe(expected[i]))
                << "seed " << seed << ", entry " << i;
        }
    }
}

// A reading in stretches is the one-pass reading, whatever the stretches: the texts put at
// their starts an address whose port is on the next line or past a tag that runs on into the
// stretch (so that the stretch read entries the one pass does not), the same entries again
// (repeats across stretches) and long lines without a stop, where the stretches' readings
// cannot be joined and the pass reads the stretch again itself.
TEST(ReadSourceEntries, ReadingInStretchesIsTheOnePassReading)
{
    std::vector<std::pair<std::string, std::u16string>> texts;
    for (const unsigned seed : {7u, 2026u}) {
        std::mt19937 random(seed);
        texts.emplace_back("generated, seed " + std::to_string(seed),
                           Widened(GeneratedText(random, 2000)));
    }
    std::u16string rows;
    std::u16string prose;
    for (int row = 0; row < 400; ++row) {
        const std::u16string address = u"10.0." + Widened(std::to_string(row % 150)) + u".1";
        rows += u"<tr><td>" + address + u"</td>\n<td>" + Widened(std::to_string(1000 + row)) +
                u"</td></tr>\n" + address + u":8080:user" + Widened(std::to_string(row)) +
                u":pw\n" + address + u":3128@HTTP#北京 电信 " + address + u":81\n" +
                // A tag across the line end, whose text the stretch from the next line reads
                // as entries, and the reading before it passes over to the port.
                u"<tr><td>" + address + u"</td><td title=\"\n5.6.7." +
                Widened(std::to_string(row % 200)) + u":99 socks5://al%40ice:pw@9.9.9.9:1080 " +
                u"1.1.1.1:80:bob:pw\">8080</td></tr>\n";
        prose += u"socks5://" + address + u":1080\n" + std::u16string(5000, u'x') + u"\n";
    }
    texts.emplace_back("rows split across lines", rows);
    texts.emplace_back("long lines without a stop", prose);

    for (const auto& [name, text] : texts) {
        const SourceReading onePass = ReadSourceEntriesInParts(text, S5, 1);
        ASSERT_GT(onePass.entries.size(), 100u) << name;
        for (const std::size_t parts : {2, 3, 7, 16, 61, 500}) {
            const SourceReading inParts = ReadSourceEntriesInParts(text, S5, parts);
            EXPECT_EQ(Describe(inParts.entries), Describe(onePass.entries))
                << name << ", " << parts << " parts";
            EXPECT_EQ(inParts.duplicates, onePass.duplicates) << name << ", " << parts << " parts";
            EXPECT_EQ(inParts.otherSchemes, onePass.otherSchemes) << name << ", " << parts;
            EXPECT_EQ(inParts.refused, onePass.refused) << name << ", " << parts << " parts";
        }
    }
}

} // namespace
