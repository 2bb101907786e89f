// Which working proxies join the gateway's pool under [gateway] anonymity and countries, and what
// 用作网关 says about the rest.
#include "GatewaySelection.h"

#include <gtest/gtest.h>

using namespace userconfig;

namespace {

// The defaults describe an HTTP proxy that supports HTTPS and whose country nobody knows, so a row
// in the table names just what differs. The port is the same throughout because the expectations
// below identify proxies by host alone.
GatewayUpstream Proxy(std::string host, Anonymity anonymity, std::string country = {},
                      ProxyProtocol protocol = ProxyProtocol::Http,
                      UpstreamHttps https = UpstreamHttps::Supported)
{
    GatewayUpstream upstream;
    upstream.protocol = protocol;
    upstream.entry.host = std::move(host);
    upstream.entry.port = 8080;
    upstream.https = https;
    upstream.anonymity = anonymity;
    upstream.countryCode = std::move(country);
    return upstream;
}

// One of each kind a check finds.
const std::vector<GatewayUpstream> kWorking = {
    Proxy("elite-us", Anonymity::Elite, "US"),
    Proxy("anon-jp", Anonymity::Anonymous, "JP"),
    Proxy("transparent-us", Anonymity::Transparent, "US"),
    Proxy("unknown-us", Anonymity::Unknown, "US"),
    Proxy("notjudged-us", Anonymity::NotJudged, "US"),
    Proxy("elite-cn", Anonymity::Elite, "CN", ProxyProtocol::Socks5, UpstreamHttps::NotAsked),
    Proxy("elite-nowhere", Anonymity::Elite, ""),
    Proxy("anon-us-http-only", Anonymity::Anonymous, "US", ProxyProtocol::Http,
          UpstreamHttps::NotSupported),
};

// Writes the hosts in the order given, one space between them, so comparing the text checks the
// order of the pool as well as who is in it. An empty list gives an empty string.
std::string Hosts(const std::vector<GatewayUpstream>& upstreams)
{
    std::string hosts;
    for (const GatewayUpstream& upstream : upstreams)
        hosts += (hosts.empty() ? "" : " ") + upstream.entry.host;
    return hosts;
}

// Goes through the real parser, so the tables can spell filters as a user would. A refused text is
// a non-fatal failure: the test is marked failed but runs on with whatever the filter holds.
CountryFilter Countries(std::string_view text)
{
    CountryFilter filter;
    EXPECT_EQ(ReadCountryFilter(text, filter), "") << text;
    return filter;
}

} // namespace

TEST(GatewaySelectionTest, TakesWhatTheSettingsAllowAndCountsTheRestByReason)
{
    struct Case
    {
        const char* name;
        GatewayAnonymity anonymity;
        const char* countries;
        const char* joined;
        // Left out: transparent, judge unreachable, not judged, not elite, country unknown, other
        // country.
        std::array<std::size_t, kLeftOutReasons> leftOut;
        // Counted among those that joined, not those left out: anon-us-http-only makes it 1 under
        // Anonymous and 0 under Elite, where it does not join. elite-cn, whose HTTPS was not asked
        // about, does not count here.
        std::size_t httpOnly;
    };
    // In each row the joined hosts and the six counts add up to the eight proxies of kWorking,
    // since a proxy is counted under one reason, the first that applies. In the last row
    // transparent-us, unknown-us and notjudged-us go under anonymity although "!us" would refuse
    // them too; elite-nowhere has no known country, and elite-us and anon-us-http-only make the 2
    // of the other country.
    const Case cases[] = {
        {"default: neither transparent nor unknown ever",
         GatewayAnonymity::Anonymous,
         "",
         "elite-us anon-jp elite-cn elite-nowhere anon-us-http-only",
         {1, 1, 1, 0, 0, 0},
         1},
        {"elite only",
         GatewayAnonymity::Elite,
         "",
         "elite-us elite-cn elite-nowhere",
         {1, 1, 1, 2, 0, 0},
         0},
        {"any takes every working proxy",
         GatewayAnonymity::Any,
         "",
         "elite-us anon-jp transparent-us unknown-us notjudged-us elite-cn elite-nowhere "
         "anon-us-http-only",
         {0, 0, 0, 0, 0, 0},
         1},
        {"these countries only; where nobody knows is not among them",
         GatewayAnonymity::Any,
         "US,JP",
         "elite-us anon-jp transparent-us unknown-us notjudged-us anon-us-http-only",
         {0, 0, 0, 0, 1, 1},
         1},
        {"all but these; where nobody knows might be one of them",
         GatewayAnonymity::Any,
         "!CN",
         "elite-us anon-jp transparent-us unknown-us notjudged-us anon-us-http-only",
         {0, 0, 0, 0, 1, 1},
         1},
        {"anonymity first, then the country",
         GatewayAnonymity::Anonymous,
         "!us",
         "anon-jp elite-cn",
         {1, 1, 1, 0, 1, 2},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GatewaySelection selection =
            SelectGatewayUpstreams(kWorking, c.anonymity, Countries(c.countries));
        EXPECT_EQ(Hosts(selection.joined), c.joined);
        EXPECT_EQ(selection.leftOut, c.leftOut);
        EXPECT_EQ(selection.httpOnly, c.httpOnly);
    }
}

TEST(GatewaySelectionTest, TheMessageSaysHowManyJoinedAndWhyTheOthersDidNot)
{
    const auto Text = [](GatewayAnonymity anonymity, std::string_view countries) {
        return GatewaySelectionText(
            SelectGatewayUpstreams(kWorking, anonymity, Countries(countries)));
    };
    // Reasons with a count of zero are not mentioned: here not elite, country unknown and other
    // country are 0, so three reasons remain. The part in brackets is about the 5 that joined.
    EXPECT_EQ(Text(GatewayAnonymity::Anonymous, ""),
              "5 个加入网关（其中 1 个不支持 HTTPS，只用于 http:// 网页）；1 个透明代理、"
              "1 个匿名未知（判定页不可达）、1 个未判定匿名未加入。");
    // With nobody joined the sentence opens differently and ends by pointing to the settings.
    // anon-jp is in the wanted country but fails on anonymity first, so it is one of the 2 that
    // are not elite; elite-us and elite-cn are the 2 of other countries.
    EXPECT_EQ(Text(GatewayAnonymity::Elite, "JP"),
              "没有代理加入网关：1 个透明代理、1 个匿名未知（判定页不可达）、1 个未判定匿名、"
              "2 个普匿代理（只用高匿）、1 个国家未知、2 个不在所选国家。"
              "可在“检测设置”里更改网关对匿名和国家的要求。");
    // One elite proxy and a filter that names no country: nothing is left out and nothing is
    // limited to plain HTTP, so both optional parts disappear.
    EXPECT_EQ(
        GatewaySelectionText(SelectGatewayUpstreams({kWorking[0]}, GatewayAnonymity::Elite, {})),
        "1 个加入网关。");
}

TEST(GatewaySelectionTest, CountryFilterReadsCodesAndRefusesTheRest)
{
    struct Good
    {
        const char* text;
        std::vector<std::string> codes;
        bool exclude;
        const char* written;
    };
    // Blanks around codes go, letters become capitals and a repeated code keeps its first place:
    // "us, jp ,US" gives US, JP. One leading "!" turns the whole list into an exclusion, and blank
    // text is an empty filter, not an error.
    const Good good[] = {
        {"", {}, false, ""},          {"  ", {}, false, ""},
        {"US", {"US"}, false, "US"},  {"us, jp ,US", {"US", "JP"}, false, "US,JP"},
        {"!CN", {"CN"}, true, "!CN"}, {" ! cn,ru", {"CN", "RU"}, true, "!CN,RU"},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        const CountryFilter filter = Countries(g.text);
        EXPECT_EQ(filter.codes, g.codes);
        EXPECT_EQ(filter.exclude, g.exclude);
        EXPECT_EQ(CountryFilterText(filter), g.written);
    }
    // The message quotes the first entry that is no code, with （空） standing in for an empty one.
    // "!" counts just at the very start, so in "US,!CN" it is part of a bad code, while a lone "!"
    // has its own message.
    const std::pair<const char*, const char*> bad[] = {
        {"USA", "国家代码无效：USA（用两个字母的代码，如 US,JP 或 !CN）"},
        {"US,,JP", "国家代码无效：（空）（用两个字母的代码，如 US,JP 或 !CN）"},
        {"US,!CN", "国家代码无效：!CN（用两个字母的代码，如 US,JP 或 !CN）"},
        {"U1", "国家代码无效：U1（用两个字母的代码，如 US,JP 或 !CN）"},
        {"!", "“!”后没有国家代码（可用 US,JP 或 !CN）"},
        {"美国", "国家代码无效：美国（用两个字母的代码，如 US,JP 或 !CN）"},
    };
    for (const auto& [text, reason] : bad) {
        SCOPED_TRACE(text);
        // Starts with a value that none of the texts contain, so a read that clears the filter or
        // fills it halfway is noticed. "US,,JP" has a good first code that must not stay behind.
        CountryFilter filter{{"DE"}, false};
        EXPECT_EQ(ReadCountryFilter(text, filter), reason);
        EXPECT_EQ(filter, (CountryFilter{{"DE"}, false})); // left as it was
    }
}
