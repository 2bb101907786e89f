#include "DirectRules.h"

#include <gtest/gtest.h>

namespace {

using routing::AddressRange;
using routing::DirectRules;
using routing::IpAddress;

TEST(DirectRules, HostPatternsMatchAsTheirFormSays)
{
    const DirectRules rules =
        DirectRules::Parse(" Example.ORG , *.corp.example, .local,10.0.0.0/8,fc00::/7,192.0.2.7");
    struct Case
    {
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"example.org", true},      // the name itself
        {"WWW.Example.org.", true}, // any case, a final dot
        {"a.b.example.org", true},  // any depth under it
        {"badexample.org", false},  // a suffix of the text, not of the labels
        {"example.org.evil.net", false},
        {"corp.example", false}, // *. takes only names under it
        {"intranet.corp.example", true},
        {"printer.local", true},
        {"local", false},   // .local likewise
        {"10.1.2.3", true}, // ranges take address literals
        {"11.1.2.3", false},
        {"::ffff:10.9.9.9", true}, // an IPv4-mapped IPv6 address is its IPv4 address
        {"[fd12::1]", true},       // brackets as a request's authority has them
        {"fe80::1", false},
        {"192.0.2.7", true}, // a lone address
        {"192.0.2.8", false},
        {"10.example.org.attacker", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules.MatchesHost(c.host), c.direct) << c.host;
}

TEST(DirectRules, DefaultTakesLoopbackPrivateLinkLocalAndLocalNames)
{
    const DirectRules rules = DirectRules::Parse(routing::kDefaultDirectText);
    for (const char* host :
         {"localhost", "127.0.0.1", "127.9.9.9", "::1", "10.0.0.1", "172.16.0.1", "172.31.255.254",
          "192.168.1.20", "169.254.3.4", "fd00::5", "fe80::1", "nas.local"})
        EXPECT_TRUE(rules.MatchesHost(host)) << host;
    for (const char* host : {"172.32.0.1", "8.8.8.8", "2001:db8::1", "example.org",
                             "localhost.example", "192.169.0.1"})
        EXPECT_FALSE(rules.MatchesHost(host)) << host;
}

TEST(DirectRules, BadEntriesAreSkippedAndNamedAsWritten)
{
    std::vector<std::string> bad;
    const DirectRules rules = DirectRules::Parse(
        "example.org,,a..b, 10.1.0.0/8 ,10.0.0.0/33,*example.org,exa mple.org,10.1,ok.test,"
        "EXAMPLE.org,http://x.test,::1/129",
        &bad);
    EXPECT_EQ(bad, (std::vector<std::string>{"a..b", "10.1.0.0/8", "10.0.0.0/33", "*example.org",
                                             "exa mple.org", "10.1", "http://x.test", "::1/129"}));
    // What reads is kept, in order, once, as both the file and the desktops take it.
    EXPECT_EQ(rules.Text(), "example.org,ok.test");
    EXPECT_TRUE(rules.MatchesHost("ok.test"));
    EXPECT_FALSE(rules.MatchesHost("10.1.0.1")); // the typo range is no range at all
}

TEST(DirectRules, RangesAtTheirEdges)
{
    const auto range = AddressRange::Parse("172.16.0.0/12");
    ASSERT_TRUE(range);
    EXPECT_TRUE(range->Contains(*IpAddress::Parse("172.16.0.0")));
    EXPECT_TRUE(range->Contains(*IpAddress::Parse("172.31.255.255")));
    EXPECT_FALSE(range->Contains(*IpAddress::Parse("172.32.0.0")));
    EXPECT_FALSE(range->Contains(*IpAddress::Parse("::ffff:0:0"))); // not confused with ::/96
    const auto all = AddressRange::Parse("0.0.0.0/0");
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->Contains(*IpAddress::Parse("255.255.255.255")));
    EXPECT_FALSE(all->Contains(*IpAddress::Parse("::1"))); // IPv4 ranges hold IPv4 only
    EXPECT_EQ(AddressRange::Parse("fe80::/10")->Text(), "fe80::/10");
    EXPECT_TRUE(AddressRange::Parse("fe80::/10")->Contains(*IpAddress::Parse("febf::1")));
    EXPECT_FALSE(AddressRange::Parse("fe80::/10")->Contains(*IpAddress::Parse("fec0::1")));
    EXPECT_EQ(AddressRange::Parse("::1")->Text(), "::1");
    // Names and short forms are never addresses here.
    for (const char* text : {"10.1", "167772161", "0x0a000001", "", "1.2.3.4/", "1.2.3.4/x"})
        EXPECT_FALSE(AddressRange::Parse(text)) << text;
}

} // namespace
