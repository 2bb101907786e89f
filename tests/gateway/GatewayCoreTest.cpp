#include "HttpMessage.h"
#include "SocksMessage.h"
#include "Strategy.h"
#include "Target.h"

#include <gtest/gtest.h>

namespace {

TEST(GatewayHttpHead, ReadsConnectAndAbsoluteFormTargets)
{
    struct Case
    {
        std::string head;
        bool connect;
        std::string host;
        std::uint16_t port;
        std::string originForm;
    };
    const Case cases[] = {
        {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", true, "example.org",
         443, ""},
        {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", true, "2001:db8::1", 8443, ""},
        {"GET http://example.org/a/b?c=d HTTP/1.1\r\nHost: example.org\r\n\r\n", false,
         "example.org", 80, "/a/b?c=d"},
        {"POST HTTP://10.0.0.1:8080 HTTP/1.0\n\n", false, "10.0.0.1", 8080, "/"},
        {"GET http://[::1]:81/x#frag HTTP/1.1\r\n\r\n", false, "::1", 81, "/x"},
        {"GET http://h?q HTTP/1.1\r\n\r\n", false, "h", 80, "/?q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const auto parsed = ParseRequestHead(c.head);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->connect, c.connect);
        EXPECT_EQ(parsed->target.host, c.host);
        EXPECT_EQ(parsed->target.port, c.port);
        EXPECT_EQ(parsed->originForm, c.originForm);
    }
}

TEST(GatewayHttpHead, RefusesWhatItCannotCarry)
{
    const std::string cases[] = {
        "GET /origin-form HTTP/1.1\r\nHost: a\r\n\r\n", // not a proxy request
        "CONNECT example.org HTTP/1.1\r\n\r\n",         // no port
        "CONNECT example.org:0 HTTP/1.1\r\n\r\n",
        "CONNECT example.org:65536 HTTP/1.1\r\n\r\n",
        "GET https://example.org/ HTTP/1.1\r\n\r\n",
        "GET http://user@example.org/ HTTP/1.1\r\n\r\n",
        "GET http://example.org/ HTTP/2\r\n\r\n",
        "GET http://example.org/ HTTP/1.1\r\nno colon here\r\n\r\n",
        "GET http://example.org/ HTTP/1.1\r\nHost: a\r\n",                // no end
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n",                   // a TLS hello
        "GET http://a/ HTTP/1.1\r\nX: 1\rProxy-Authorization: x\r\n\r\n", // a lone CR
        "",
    };
    for (const std::string& head : cases) {
        SCOPED_TRACE(head);
        EXPECT_FALSE(ParseRequestHead(head));
    }
}

TEST(GatewayHttpHead, FindsTheEndOfTheHead)
{
    EXPECT_EQ(HeadEnd("GET x HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
    EXPECT_EQ(HeadEnd("GET x HTTP/1.1\nA: b\n\nbody"), 21u);
    EXPECT_FALSE(HeadEnd("GET x HTTP/1.1\r\nA: b\r\n"));
}

TEST(GatewayHttpHead, ForwardsWithoutTheClientsProxyHeaders)
{
    const auto head = ParseRequestHead("GET http://example.org:8080/p?q HTTP/1.1\r\n"
                                       "Host: example.org:8080\r\n"
                                       "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n"
                                       "Proxy-Connection: keep-alive\r\n"
                                       "Connection: keep-alive\r\n"
                                       "Accept: */*\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(ForwardedHead(*head, true, "u", "p"), "GET http://example.org:8080/p?q HTTP/1.1\r\n"
                                                    "Host: example.org:8080\r\n"
                                                    "Accept: */*\r\n"
                                                    "Proxy-Authorization: Basic dTpw\r\n"
                                                    "Connection: close\r\n\r\n");
    // Through a tunnel: origin-form, and the upstream's credentials stay out of the target's way.
    EXPECT_EQ(
        ForwardedHead(*head, false, "u", "p"),
        "GET /p?q HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(GatewayHttpHead, AddsAHostWhenTheClientSentNone)
{
    const auto head = ParseRequestHead("GET http://example.org/ HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(ForwardedHead(*head, false, "", ""),
              "GET / HTTP/1.0\r\nHost: example.org\r\nConnection: close\r\n\r\n");
}

TEST(GatewayHttpHead, ConnectsAndReadsTheAnswer)
{
    EXPECT_EQ(ConnectRequest({"2001:db8::1", 443}, "", ""),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
    EXPECT_EQ(ConnectRequest({"a.example", 443}, "Aladdin", "open sesame"),
              "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    EXPECT_EQ(ResponseStatus("HTTP/1.1 200 Connection established\r\n\r\n"), 200);
    EXPECT_EQ(ResponseStatus("HTTP/1.0 407\r\n\r\n"), 407);
    EXPECT_FALSE(ResponseStatus("SSH-2.0-OpenSSH\r\n\r\n"));
    EXPECT_FALSE(ResponseStatus("HTTP/1.1 2x0 OK\r\n\r\n"));
}

TEST(GatewayHttpHead, Base64)
{
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    EXPECT_EQ(Base64("\xff\xfe"), "//4=");
}

TEST(GatewayTarget, KnowsLoopback)
{
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},        {"127.255.3.4", true}, {"::1", true},
        {"::ffff:127.0.0.2", true}, {"localhost", true},   {"LocalHost.", true},
        {"app.localhost", true},    {"128.0.0.1", false},  {"::2", false},
        {"notlocalhost", false},    {"127.1", true},       {"2130706433", true},
        {"0x7f.1", true},           {"0.0.0.0", true},     {"::", true},
        {"::ffff:0.0.0.0", true},   {"1.2.3.4", false},    {"localhost.example", false},
        {"10.0.0.1", false},
    };
    for (const auto& [host, loopback] : cases)
        EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
    EXPECT_TRUE(IsGatewayItself("localhost", 18964, 18964));
    EXPECT_FALSE(IsGatewayItself("localhost", 18965, 18964));
}

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

TEST(GatewaySocks5, ReadsRequestedAddresses)
{
    auto v4 = socks5::ParseAddress(1, Bytes({10, 0, 0, 1, 0x1F, 0x90}));
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host, "10.0.0.1");
    EXPECT_EQ(v4->port, 8080);
    auto name = socks5::ParseAddress(3, Bytes({3, 'a', '.', 'b', 0, 80}));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->host, "a.b");
    EXPECT_EQ(name->port, 80);
    auto v6 =
        socks5::ParseAddress(4, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 256);

    EXPECT_FALSE(socks5::ParseAddress(3, Bytes({0, 0, 80})));           // empty name
    EXPECT_FALSE(socks5::ParseAddress(3, Bytes({2, 'a', ' ', 0, 80}))); // a space in it
    EXPECT_FALSE(socks5::ParseAddress(1, Bytes({10, 0, 0, 1, 0, 0})));  // port 0
    EXPECT_FALSE(socks5::ParseAddress(1, Bytes({10, 0, 0, 1, 0})));     // short
    EXPECT_FALSE(socks5::AddressBytes(2, 0));
    EXPECT_EQ(socks5::AddressBytes(3, 7), 9u);
}

TEST(GatewaySocks5, AsksUpstreamsToResolveNames)
{
    EXPECT_EQ(socks5::ConnectRequest({"example.org", 443}),
              Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({1, 0xBB}));
    EXPECT_EQ(socks5::ConnectRequest({"192.0.2.7", 80}), Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 80}));
    EXPECT_EQ(
        socks5::ConnectRequest({"2001:db8::1", 80}),
        Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
    EXPECT_FALSE(socks5::ConnectRequest({std::string(256, 'a'), 80}));
    EXPECT_EQ(socks5::Greeting(false), Bytes({5, 1, 0}));
    EXPECT_EQ(socks5::Greeting(true), Bytes({5, 2, 0, 2}));
    EXPECT_EQ(socks5::UserPassRequest("ab", "c"), Bytes({1, 2, 'a', 'b', 1, 'c'}));
    EXPECT_FALSE(socks5::UserPassRequest(std::string(256, 'u'), "p"));
    EXPECT_EQ(socks4::ConnectRequest({192, 0, 2, 7}, 8080, "me"),
              Bytes({4, 1, 0x1F, 0x90, 192, 0, 2, 7, 'm', 'e', 0}));
}

TEST(GatewaySocks5, TellsTargetFailuresFromUpstreamFailures)
{
    EXPECT_TRUE(socks5::BlamesTarget(socks5::kHostUnreachable));
    EXPECT_TRUE(socks5::BlamesTarget(socks5::kConnectionRefused));
    EXPECT_FALSE(socks5::BlamesTarget(socks5::kGeneralFailure));
    EXPECT_FALSE(socks5::BlamesTarget(socks5::kNotAllowed));
}

Forwarder Upstream(std::string host, std::int64_t latency)
{
    Forwarder forwarder;
    forwarder.protocol = ProxyProtocol::Socks5;
    forwarder.host = std::move(host);
    forwarder.port = 1080;
    forwarder.latencyMs = latency;
    return forwarder;
}

std::vector<std::string> Hosts(const std::vector<ForwarderPtr>& order)
{
    std::vector<std::string> hosts;
    for (const auto& forwarder : order)
        hosts.push_back(forwarder->host);
    return hosts;
}

using Order = std::vector<std::string>;

TEST(GatewayStrategy, FastestTriesTheLowestLatencyFirst)
{
    UpstreamPool pool(StrategyKind::Fastest, 3);
    pool.Replace({Upstream("c", 300), Upstream("a", 100), Upstream("d", 400), Upstream("b", 200)});
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"a", "b", "c"}));
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"a", "b", "c"}));
    EXPECT_EQ(Hosts(pool.Candidates(9)), (Order{"a", "b", "c", "d"}));
}

TEST(GatewayStrategy, RotateStartsEachConnectionAtTheNext)
{
    UpstreamPool pool(StrategyKind::Rotate, 3);
    pool.Replace({Upstream("a", 1), Upstream("b", 2), Upstream("c", 3)});
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"a", "b"}));
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"b", "c"}));
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"c", "a"}));
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"a", "b"}));
}

TEST(GatewayStrategy, ThreeFailuresInARowTakeAnUpstreamOut)
{
    UpstreamPool pool(StrategyKind::Rotate, 3);
    pool.Replace({Upstream("a", 1), Upstream("b", 2), Upstream("c", 3)});
    const ForwarderPtr b = pool.Candidates(3)[1];
    EXPECT_FALSE(pool.Failed(b));
    EXPECT_FALSE(pool.Failed(b));
    pool.Succeeded(b); // a success starts the count again
    EXPECT_FALSE(pool.Failed(b));
    EXPECT_FALSE(pool.Failed(b));
    EXPECT_TRUE(pool.Failed(b));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_FALSE(pool.Failed(b)); // reported once only
    // Rotation goes on where it was, without the one that left.
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"c", "a"}));
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"a", "c"}));
}

TEST(GatewayStrategy, ANewPoolKeepsTheCountsOfUpstreamsItStillHolds)
{
    UpstreamPool pool(StrategyKind::Fastest, 3);
    pool.Replace({Upstream("a", 1), Upstream("b", 2)});
    const ForwarderPtr a = pool.Candidates(1)[0];
    pool.Failed(a);
    pool.Failed(a);
    pool.Replace({Upstream("b", 5), Upstream("a", 1), Upstream("c", 9)});
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_TRUE(pool.Failed(pool.Candidates(1)[0]));
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"b", "c"}));
    // One that the program dropped counts for nothing any more.
    const ForwarderPtr c = pool.Candidates(3)[1];
    pool.Replace({Upstream("b", 5)});
    EXPECT_FALSE(pool.Failed(c));
    EXPECT_FALSE(pool.Failed(c));
    EXPECT_FALSE(pool.Failed(c));
    EXPECT_EQ(pool.size(), 1u);
}

// A tunnel (CONNECT, a SOCKS client) goes through SOCKS upstreams and HTTP upstreams whose HTTPS
// works first, then HTTP upstreams nobody asked, never one whose HTTPS failed; a plain request
// through any. Each part in the strategy's order.
TEST(GatewayStrategy, TunnelsOnlyThroughUpstreamsThatCarryThem)
{
    const auto Http = [](std::string host, std::int64_t latency, GatewayHttps https) {
        Forwarder forwarder = Upstream(std::move(host), latency);
        forwarder.protocol = ProxyProtocol::Http;
        forwarder.https = https;
        return forwarder;
    };
    const std::vector<Forwarder> upstreams = {
        Http("no", 1, GatewayHttps::NotSupported),   Http("unasked", 2, GatewayHttps::NotAsked),
        Http("yes", 3, GatewayHttps::Supported),     Upstream("socks", 4),
        Http("unasked2", 5, GatewayHttps::NotAsked), Http("no2", 6, GatewayHttps::NotSupported),
    };
    UpstreamPool fastest(StrategyKind::Fastest, 3);
    fastest.Replace(upstreams);
    EXPECT_EQ(Hosts(fastest.Candidates(9, UpstreamPool::Carry::Tunnel)),
              (Order{"yes", "socks", "unasked", "unasked2"}));
    EXPECT_EQ(Hosts(fastest.Candidates(3, UpstreamPool::Carry::Tunnel)),
              (Order{"yes", "socks", "unasked"}));
    EXPECT_EQ(Hosts(fastest.Candidates(2, UpstreamPool::Carry::PlainHttp)),
              (Order{"no", "unasked"}));

    UpstreamPool rotate(StrategyKind::Rotate, 3);
    rotate.Replace(upstreams);
    rotate.Candidates(1, UpstreamPool::Carry::Tunnel);
    rotate.Candidates(1, UpstreamPool::Carry::Tunnel);
    rotate.Candidates(1, UpstreamPool::Carry::Tunnel);
    // The fourth connection starts at "socks" and wraps around.
    EXPECT_EQ(Hosts(rotate.Candidates(9, UpstreamPool::Carry::Tunnel)),
              (Order{"socks", "yes", "unasked2", "unasked"}));
}

TEST(GatewayStrategy, AnEmptyPoolOffersNothing)
{
    UpstreamPool pool(StrategyKind::Rotate, 3);
    EXPECT_TRUE(pool.Candidates(3).empty());
    pool.Replace({});
    EXPECT_TRUE(pool.Candidates(3).empty());
}

} // namespace
