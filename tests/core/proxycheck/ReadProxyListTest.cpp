#include "ReadProxyList.h"

#include "ProxyListKind.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

struct LineCase
{
    const char* name;
    std::u16string_view line;
    // Expected entry; host empty: the line is skipped as unreadable.
    std::string host;
    std::uint16_t port;
    std::u16string_view type;
    std::u16string_view location;
};

const LineCase kLineCases[] = {
    {"Plain", u"192.0.2.10 80 HTTP 北京 电信", "192.0.2.10", 80, u"HTTP", u"北京 电信"},
    {"TwoWordTypeAndThreeWordLocation", u"198.51.100.7 8080 HTTP 高匿 广东 广州 电信",
     "198.51.100.7", 8080, u"HTTP 高匿", u"广东 广州 电信"},
    {"SlashType", u"203.0.113.5 1081 SOCKS4/5 日本 东京", "203.0.113.5", 1081, u"SOCKS4/5",
     u"日本 东京"},
    {"LatinTypeWordsAnyCase", u"203.0.113.5 1080 socks5 Elite Example City", "203.0.113.5", 1080,
     u"socks5 Elite", u"Example City"},
    {"UnknownFirstTokenIsStillTheType", u"192.0.2.1 80 T A", "192.0.2.1", 80, u"T", u"A"},
    {"LocationWithBrandText", u"192.0.2.1 3128 HTTPS 透明 quillbox.example 节点", "192.0.2.1", 3128,
     u"HTTPS 透明", u"quillbox.example 节点"},
    {"NoTypeNoLocation", u"192.0.2.1 80", "192.0.2.1", 80, u"", u""},
    {"TypeOnly", u"192.0.2.1 80 HTTP", "192.0.2.1", 80, u"HTTP", u""},
    {"JoinedAddressAndPort", u"192.0.2.1:8118 HTTP 新加坡", "192.0.2.1", 8118, u"HTTP", u"新加坡"},
    {"LeadingZerosDropped", u"192.000.002.010 0080 HTTP", "192.0.2.10", 80, u"HTTP", u""},
    {"OctetBounds", u"0.0.0.0 1 HTTP", "0.0.0.0", 1, u"HTTP", u""},
    {"HighestPort", u"255.255.255.255 65535 HTTP", "255.255.255.255", 65535, u"HTTP", u""},
    {"BareIpv6", u"2001:DB8:0:0::1 1080 SOCKS5", "2001:db8::1", 1080, u"SOCKS5", u""},
    {"BracketedIpv6", u"[2001:db8::2] 1080 SOCKS5", "2001:db8::2", 1080, u"SOCKS5", u""},
    {"JoinedIpv6", u"[2001:db8::3]:3128 HTTP", "2001:db8::3", 3128, u"HTTP", u""},
    {"HostName", u"Proxy-1.Example.net 3128 HTTP", "proxy-1.example.net", 3128, u"HTTP", u""},
    {"JoinedHostName", u"proxy.example:8080 HTTP", "proxy.example", 8080, u"HTTP", u""},
    {"ExtraBlanksAndTabs", u"  192.0.2.1 \t 80  HTTP  北京  ", "192.0.2.1", 80, u"HTTP", u"北京"},

    {"OctetOutOfRange", u"192.0.2.256 80 HTTP", "", 0, u"", u""},
    {"FiveOctets", u"192.0.2.1.5 80 HTTP", "", 0, u"", u""},
    {"ThreeOctetsAreNoHostName", u"192.0.2 80 HTTP", "", 0, u"", u""},
    {"HexNumberIsNoHostName", u"0x7f000001 80 HTTP", "", 0, u"", u""},
    {"PortZero", u"192.0.2.1 0 HTTP", "", 0, u"", u""},
    {"PortTooHigh", u"192.0.2.1 65536 HTTP", "", 0, u"", u""},
    {"PortWithSign", u"192.0.2.1 +80 HTTP", "", 0, u"", u""},
    {"PortFullWidthDigits", u"192.0.2.1 ８０ HTTP", "", 0, u"", u""},
    {"NoPort", u"192.0.2.1", "", 0, u"", u""},
    {"PortFirst", u"80 192.0.2.1 HTTP", "", 0, u"", u""},
    {"NonAsciiHostName", u"代理.example 80 HTTP", "", 0, u"", u""},
    {"HostNameWithUnderscore", u"my_proxy.example 80 HTTP", "", 0, u"", u""},
    {"LabelEndingInHyphen", u"proxy-.example 80 HTTP", "", 0, u"", u""},
    {"EmptyLabel", u"proxy..example 80 HTTP", "", 0, u"", u""},
    {"Ipv6WithZone", u"fe80::1%eth0 80 HTTP", "", 0, u"", u""},
    {"BadIpv6", u"2001:db8:::1 80 HTTP", "", 0, u"", u""},
    {"JoinedBadPort", u"192.0.2.1:99999 HTTP", "", 0, u"", u""},
    {"UserInfo", u"us%40er:p%3Aw@192.0.2.1 80 HTTP", "192.0.2.1", 80, u"HTTP", u""},
    {"UserInfoJoined", u"user@[2001:db8::1]:80 HTTP", "2001:db8::1", 80, u"HTTP", u""},
    {"UserInfoBadEscape", u"us%zz@192.0.2.1 80 HTTP", "", 0, u"", u""},
    {"UserInfoEmpty", u"@192.0.2.1 80 HTTP", "", 0, u"", u""},
    {"TableHeader", u"IP 端口 类型 位置", "", 0, u"", u""},
};

void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReadProxyListLine : public testing::TestWithParam<LineCase>
{
};

TEST_P(ReadProxyListLine, ReadsOrSkips)
{
    const LineCase& c = GetParam();
    const ProxyListReading reading = ReadProxyList(u"\r\n" + std::u16string(c.line));
    if (c.host.empty()) {
        EXPECT_TRUE(reading.entries.empty());
        EXPECT_EQ(reading.skippedLines, 1u);
        return;
    }
    ASSERT_EQ(reading.entries.size(), 1u);
    EXPECT_EQ(reading.skippedLines, 0u);
    const ProxyEntry& e = reading.entries[0];
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.location, c.location);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadProxyListLine, testing::ValuesIn(kLineCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ReadProxyList, EveryLineEndAndBlankLinesUncounted)
{
    const ProxyListReading reading =
        ReadProxyList(u"\r\n192.0.2.1 80 HTTP A\n192.0.2.2 80 HTTP B\r192.0.2.3 80 HTTP C\r\n"
                      u"\r\n   \r\n\t\n192.0.2.4 80 HTTP D");
    ASSERT_EQ(reading.entries.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reading.entries[i].host, "192.0.2." + std::to_string(i + 1));
        EXPECT_EQ(reading.entries[i].location, std::u16string(1, static_cast<char16_t>(u'A' + i)));
    }
    EXPECT_EQ(reading.skippedLines, 0u);
    EXPECT_EQ(reading.duplicateLines, 0u);
}

TEST(ReadProxyList, SameAddressAndPortOnceInFirstPlace)
{
    const ProxyListReading reading = ReadProxyList(u"\r\n192.0.2.1 80 HTTP 北京"
                                                   u"\r\n192.0.2.1 8080 HTTP 上海"
                                                   u"\r\n192.0.2.1:80 HTTPS 天津"
                                                   u"\r\n192.000.2.1 80 HTTP 重庆"
                                                   u"\r\nnot a proxy"
                                                   u"\r\n[2001:db8::1] 80 HTTP"
                                                   u"\r\n2001:db8:0::1 80 HTTP");
    ASSERT_EQ(reading.entries.size(), 3u);
    EXPECT_EQ(reading.entries[0].port, 80);
    EXPECT_EQ(reading.entries[0].location, u"北京");
    EXPECT_EQ(reading.entries[1].port, 8080);
    EXPECT_EQ(reading.entries[2].host, "2001:db8::1");
    EXPECT_EQ(reading.duplicateLines, 3u);
    EXPECT_EQ(reading.skippedLines, 1u);
}

TEST(ReadProxyList, EmptyText)
{
    const ProxyListReading reading = ReadProxyList(u"");
    EXPECT_TRUE(reading.entries.empty());
    EXPECT_EQ(reading.skippedLines, 0u);
    EXPECT_EQ(reading.duplicateLines, 0u);
}

TEST(ProxyEntryText, HostPortAndUrlPerProtocol)
{
    const ProxyEntry v4{"203.0.113.5", 1081, u"SOCKS5", u""};
    const ProxyEntry v6{"2001:db8::1", 8080, u"HTTP", u""};
    EXPECT_EQ(HostPort(v4), "203.0.113.5:1081");
    EXPECT_EQ(HostPort(v6), "[2001:db8::1]:8080");
    EXPECT_EQ(ProxyUrl(ProxyProtocol::Socks5, v4), "socks5://203.0.113.5:1081");
    EXPECT_EQ(ProxyUrl(ProxyProtocol::Socks4, v4), "socks4://203.0.113.5:1081");
    EXPECT_EQ(ProxyUrl(ProxyProtocol::Http, v6), "http://[2001:db8::1]:8080");

    // Credentials read from a line are written back percent-encoded, and do not make another
    // proxy of the same address.
    const ProxyListReading reading =
        ReadProxyList(u"us%40er:p%3Aw%20x@203.0.113.5 1081 SOCKS5\nother:pw@203.0.113.5:1081");
    ASSERT_EQ(reading.entries.size(), 1u);
    EXPECT_EQ(reading.duplicateLines, 1u);
    EXPECT_EQ(reading.entries[0].user, "us@er");
    EXPECT_EQ(reading.entries[0].password, "p:w x");
    EXPECT_EQ(HostPort(reading.entries[0]), "us%40er:p%3Aw%20x@203.0.113.5:1081");
    EXPECT_EQ(ProxyUrl(ProxyProtocol::Socks5, reading.entries[0]),
              "socks5://us%40er:p%3Aw%20x@203.0.113.5:1081");
}

TEST(ProxyEntryText, ProtocolOfEachListKind)
{
    EXPECT_EQ(ProtocolOf(ProxyListKind::Http), ProxyProtocol::Http);
    EXPECT_EQ(ProtocolOf(ProxyListKind::Socks4), ProxyProtocol::Socks4);
    EXPECT_EQ(ProtocolOf(ProxyListKind::Socks5), ProxyProtocol::Socks5);
}

} // namespace
