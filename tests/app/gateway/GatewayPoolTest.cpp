// The pool: fastest first; proxies join from checks, leave when a recheck or the gateway says so.
#include "GatewayPool.h"

#include <gtest/gtest.h>

using userconfig::GatewayUpstream;

namespace {

GatewayUpstream Up(ProxyProtocol protocol, std::string host, long latency, std::string user = {})
{
    GatewayUpstream upstream;
    upstream.protocol = protocol;
    upstream.entry.host = std::move(host);
    upstream.entry.port = 1080;
    upstream.entry.user = std::move(user);
    upstream.latencyMs = latency;
    return upstream;
}

std::string Hosts(const GatewayPool& pool)
{
    std::string text;
    for (const GatewayUpstream& upstream : pool.Upstreams())
        text += upstream.entry.host + "=" + std::to_string(upstream.latencyMs) + " ";
    return text;
}

} // namespace

TEST(GatewayPoolTest, JoinKeepsOneOfEachProxyFastestFirst)
{
    GatewayPool pool({Up(ProxyProtocol::Http, "a", 300), Up(ProxyProtocol::Socks5, "b", 100)});
    EXPECT_EQ(Hosts(pool), "b=100 a=300 ");
    // a again with a new latency; c new; a as SOCKS5 is another proxy; b with credentials too.
    EXPECT_TRUE(pool.Join({Up(ProxyProtocol::Http, "a", 50), Up(ProxyProtocol::Socks4, "c", 200),
                           Up(ProxyProtocol::Socks5, "a", 400),
                           Up(ProxyProtocol::Socks5, "b", 100, "user")}));
    EXPECT_EQ(Hosts(pool), "a=50 b=100 b=100 c=200 a=400 ");
    EXPECT_FALSE(pool.Join({Up(ProxyProtocol::Http, "a", 50)}));
}

TEST(GatewayPoolTest, LeaveAndRecheckRemoveOnlyWhatTheyName)
{
    GatewayPool pool({Up(ProxyProtocol::Http, "a", 10), Up(ProxyProtocol::Socks5, "b", 20),
                      Up(ProxyProtocol::Socks5, "c", 30)});
    // The gateway names upstreams without credentials and by protocol.
    EXPECT_FALSE(pool.Leave({Up(ProxyProtocol::Socks4, "b", 0)}));
    EXPECT_TRUE(pool.Leave({Up(ProxyProtocol::Socks5, "b", 0)}));
    EXPECT_EQ(Hosts(pool), "a=10 c=30 ");

    // A recheck of a and c: a fails, c is slower now; d joined while it ran and stays.
    pool.Join({Up(ProxyProtocol::Http, "d", 5)});
    EXPECT_TRUE(
        pool.Rechecked({Up(ProxyProtocol::Http, "a", 10), Up(ProxyProtocol::Socks5, "c", 30)},
                       {Up(ProxyProtocol::Socks5, "c", 70)}));
    EXPECT_EQ(Hosts(pool), "d=5 c=70 ");

    // What the latest check found replaces what the pool knew, as an earlier version's file
    // (all unknown) learns it at its first recheck.
    GatewayUpstream judged = Up(ProxyProtocol::Socks5, "c", 70);
    judged.anonymity = Anonymity::Elite;
    judged.countryCode = "JP";
    EXPECT_EQ(pool.CountOf(Anonymity::NotJudged), 2u);
    EXPECT_TRUE(pool.Rechecked({judged}, {judged}));
    EXPECT_EQ(pool.Upstreams()[1].anonymity, Anonymity::Elite);
    EXPECT_EQ(pool.Upstreams()[1].countryCode, "JP");
    EXPECT_EQ(pool.CountOf(Anonymity::Elite), 1u);
    EXPECT_FALSE(pool.Rechecked({judged}, {judged}));
}
