#include "HttpMessage.h"
#include "Limits.h"
#include "SiteKey.h"
#include "SocksMessage.h"
#include "Strategy.h"
#include "Target.h"

#include <gtest/gtest.h>
#include <map>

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
    UpstreamPool pool(StrategyKind::Fastest);
    pool.Replace({Upstream("c", 300), Upstream("a", 100), Upstream("d", 400), Upstream("b", 200)});
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"a", "b", "c"}));
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"a", "b", "c"}));
    EXPECT_EQ(Hosts(pool.Candidates(9)), (Order{"a", "b", "c", "d"}));
}

TEST(GatewayStrategy, RotateStartsEachConnectionAtTheNext)
{
    UpstreamPool pool(StrategyKind::Rotate);
    pool.Replace({Upstream("a", 1), Upstream("b", 2), Upstream("c", 3)});
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"a", "b"}));
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"b", "c"}));
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"c", "a"}));
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"a", "b"}));
}

using namespace std::chrono_literals;
using Clock = UpstreamPool::Clock;

bool Offered(UpstreamPool& pool, const std::string& host)
{
    const Order hosts = Hosts(pool.Candidates(99));
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

bool DueAt(UpstreamPool& pool, const ForwarderPtr& forwarder, Clock::time_point at)
{
    const auto due = pool.DueForProbe(at);
    for (const ForwarderPtr& each : due)
        pool.ProbeAbandoned(each);
    return std::find(due.begin(), due.end(), forwarder) != due.end();
}

// A failure rests an upstream instead of ending it: no traffic while it rests, a probe after one
// interval, then two, four, eight, sixteen and no longer; back on the first passing probe.
TEST(GatewayStrategy, AFailingUpstreamRestsWithDoublingWaitsAndComesBackOnAPassingProbe)
{
    UpstreamPool pool(StrategyKind::Rotate);
    pool.SetHealth({10s, 24h});
    const Clock::time_point t0{};
    pool.Replace({Upstream("a", 1), Upstream("b", 2), Upstream("c", 3)}, t0);
    const ForwarderPtr b = pool.Candidates(3)[1];
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Traffic, t0));
    EXPECT_FALSE(Offered(pool, "b"));
    EXPECT_EQ(pool.InService(), 2u);
    ASSERT_EQ(pool.Resting().size(), 1u);
    // A connection begun before the rest fails too: the wait stands.
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Traffic, t0 + 5s));

    Clock::time_point at = t0;
    for (const auto wait : {10s, 20s, 40s, 80s, 160s, 160s}) {
        EXPECT_FALSE(DueAt(pool, b, at + wait - 1ms)) << wait.count();
        ASSERT_TRUE(DueAt(pool, b, at + wait)) << wait.count();
        at += wait;
        pool.DueForProbe(at);
        EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Probe, at));
        EXPECT_FALSE(Offered(pool, "b"));
    }
    pool.Probed(b, 30ms, at + 160s);
    EXPECT_TRUE(Offered(pool, "b"));
    EXPECT_TRUE(pool.Resting().empty());
    // In service it is probed once an interval; a new failure starts at one interval again.
    EXPECT_TRUE(DueAt(pool, b, at + 170s));
    pool.Failed(b, UpstreamPool::FailedIn::Traffic, at + 171s);
    EXPECT_TRUE(DueAt(pool, b, at + 181s));
}

TEST(GatewayStrategy, AnUpstreamLeavesOnlyAfterFailingForTheGiveUpTime)
{
    UpstreamPool pool(StrategyKind::Rotate);
    pool.SetHealth({10s, 60s});
    const Clock::time_point t0{};
    pool.Replace({Upstream("a", 1), Upstream("b", 2), Upstream("c", 3)}, t0);
    const ForwarderPtr b = pool.Candidates(3)[1];
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Traffic, t0));
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Probe, t0 + 50s));
    // A passing probe forgives everything before it.
    pool.Probed(b, 10ms, t0 + 55s);
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Probe, t0 + 100s));
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Probe, t0 + 159s));
    EXPECT_TRUE(pool.Failed(b, UpstreamPool::FailedIn::Probe, t0 + 160s));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_FALSE(b->inPool);
    EXPECT_FALSE(pool.Failed(b, UpstreamPool::FailedIn::Probe, t0 + 170s)); // reported once
    // Rotation goes on where it was, without the one that left.
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"c", "a"}));
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"a", "c"}));
}

// Fastest follows what the probes measure now: the mean of the last ten.
TEST(GatewayStrategy, LatencyIsTheRunningMeanOfTheLastTenProbes)
{
    UpstreamPool pool(StrategyKind::Fastest);
    pool.Replace({Upstream("a", 100), Upstream("b", 200)});
    const ForwarderPtr b = pool.Candidates(2)[1];
    pool.Probed(b, 400ms);
    EXPECT_EQ(b->latencyMs, 400);
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"a", "b"}));
    for (int i = 0; i < 9; ++i)
        pool.Probed(b, 20ms);
    EXPECT_EQ(b->latencyMs, (400 + 9 * 20) / 10);
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"b", "a"}));
    pool.Probed(b, 20ms); // the 400 drops out
    EXPECT_EQ(b->latencyMs, 20);
    // The program's next pool keeps the measured figure, not the check's.
    pool.Replace({Upstream("a", 100), Upstream("b", 900)});
    EXPECT_EQ(Hosts(pool.Candidates(2)), (Order{"b", "a"}));
}

TEST(GatewayStrategy, ANewPoolKeepsHowItsUpstreamsHaveFared)
{
    UpstreamPool pool(StrategyKind::Fastest);
    pool.SetHealth({10s, 60s});
    const Clock::time_point t0{};
    pool.Replace({Upstream("a", 1), Upstream("b", 2)}, t0);
    const ForwarderPtr a = pool.Candidates(1)[0];
    pool.Failed(a, UpstreamPool::FailedIn::Traffic, t0);
    pool.Replace({Upstream("b", 5), Upstream("a", 1), Upstream("c", 9)}, t0 + 1s);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(Hosts(pool.Candidates(3)), (Order{"b", "c"}));
    EXPECT_TRUE(pool.Failed(a, UpstreamPool::FailedIn::Probe, t0 + 60s));
    // One that the program dropped counts for nothing any more.
    const ForwarderPtr c = pool.Candidates(3)[1];
    pool.Replace({Upstream("b", 5)}, t0 + 61s);
    EXPECT_FALSE(pool.Failed(c, UpstreamPool::FailedIn::Traffic, t0 + 200s));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.DueForProbe(t0 + 200s).size() == 1);
}

// per-site: one site, one upstream, whatever else comes and goes; an upstream that leaves or
// rests moves its own sites and no others, and they come back with it.
TEST(GatewayStrategy, PerSiteKeepsEachSiteOnOneUpstreamAndMovesOnlyTheSitesOfOneThatLeaves)
{
    std::vector<Forwarder> upstreams;
    for (int i = 0; i < 8; ++i)
        upstreams.push_back(Upstream("u" + std::to_string(i), 100 + i));
    UpstreamPool pool(StrategyKind::PerSite);
    pool.Replace(upstreams);
    std::map<std::string, std::string> first;
    std::map<std::string, int> sitesOf;
    for (int site = 0; site < 400; ++site) {
        const std::string name = "site" + std::to_string(site) + ".example";
        const Order order = Hosts(pool.Candidates(3, UpstreamPool::Carry::PlainHttp, name));
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(Hosts(pool.Candidates(3, UpstreamPool::Carry::PlainHttp, name)), order);
        first[name] = order[0];
        ++sitesOf[order[0]];
    }
    // Spread over all of them, none with much more than its share.
    EXPECT_EQ(sitesOf.size(), 8u);
    for (const auto& [host, count] : sitesOf)
        EXPECT_LT(count, 100) << host;

    const auto moved = [&] {
        std::map<std::string, std::string> now;
        for (const auto& [name, host] : first) {
            const std::string to =
                Hosts(pool.Candidates(1, UpstreamPool::Carry::PlainHttp, name))[0];
            if (to != host)
                now[name] = host;
        }
        return now;
    };
    const ForwarderPtr u3 = pool.Candidates(1, UpstreamPool::Carry::PlainHttp, "x")[0];
    pool.Failed(u3); // resting: its sites move while it rests
    for (const auto& [name, from] : moved())
        EXPECT_EQ(from, u3->host) << name;
    EXPECT_EQ(moved().size(), static_cast<std::size_t>(sitesOf[u3->host]));
    pool.Probed(u3, 100ms);
    EXPECT_TRUE(moved().empty());

    upstreams.erase(upstreams.begin() + 5); // u5 leaves
    pool.Replace(upstreams);
    for (const auto& [name, from] : moved())
        EXPECT_EQ(from, "u5") << name;
    EXPECT_EQ(moved().size(), static_cast<std::size_t>(sitesOf["u5"]));
}

TEST(GatewayStrategy, ASiteIsARegisteredDomainOrAnAddress)
{
    const std::pair<std::string, std::string> cases[] = {
        {"www.example.co.uk", "example.co.uk"},
        {"img.static.Example.COM.", "example.com"},
        {"news.baidu.com.cn", "baidu.com.cn"},
        {"alice.github.io", "alice.github.io"},
        {"localhost", "localhost"},
        {"203.0.113.7", "203.0.113.7"},
        {"2001:db8::1", "2001:db8::1"},
    };
    for (const auto& [host, site] : cases)
        EXPECT_EQ(SiteOf(host), site) << host;
}

// A fast upstream gets a few times its latency for its handshake, within 2 and 10 s; tests that
// shorten the most shorten the least with it.
TEST(GatewayLimits, AnUpstreamsDeadlineFollowsItsLatency)
{
    GatewayLimits limits;
    const std::pair<std::int64_t, std::chrono::milliseconds> cases[] = {
        {0, 2s}, {300, 2s}, {1000, 4s}, {2000, 8s}, {9000, 10s}, {-5, 2s}};
    for (const auto& [latency, deadline] : cases)
        EXPECT_EQ(limits.UpstreamDeadline(latency), deadline) << latency;
    limits.upstreamHandshake = 1500ms;
    EXPECT_EQ(limits.UpstreamDeadline(0), 1500ms);
    EXPECT_EQ(limits.UpstreamDeadline(5000), 1500ms);
}

// Whether a plain request may go again: its body must be all here, its method idempotent (or
// the upstream never had all of it; MixedFront decides that part).
TEST(GatewayHttpHead, TellsTheBodysLengthAndWhichMethodsMayBeSentAgain)
{
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
        {"POST http://a/ HTTP/1.1\r\ncontent-length:  7 \r\n\r\n", 7},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", 7},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n", std::nullopt},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 7x\r\n\r\n", std::nullopt},
        {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
    };
    for (const auto& [head, length] : cases) {
        const auto parsed = ParseRequestHead(head);
        ASSERT_TRUE(parsed) << head;
        EXPECT_EQ(BodyLength(*parsed), length) << head;
    }
    for (const char* method : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"})
        EXPECT_TRUE(IsIdempotent(method)) << method;
    for (const char* method : {"POST", "PATCH", "CONNECT", "get"})
        EXPECT_FALSE(IsIdempotent(method)) << method;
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
    UpstreamPool fastest(StrategyKind::Fastest);
    fastest.Replace(upstreams);
    EXPECT_EQ(Hosts(fastest.Candidates(9, UpstreamPool::Carry::Tunnel)),
              (Order{"yes", "socks", "unasked", "unasked2"}));
    EXPECT_EQ(Hosts(fastest.Candidates(3, UpstreamPool::Carry::Tunnel)),
              (Order{"yes", "socks", "unasked"}));
    EXPECT_EQ(Hosts(fastest.Candidates(2, UpstreamPool::Carry::PlainHttp)),
              (Order{"no", "unasked"}));

    UpstreamPool rotate(StrategyKind::Rotate);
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
    UpstreamPool pool(StrategyKind::Rotate);
    EXPECT_TRUE(pool.Candidates(3).empty());
    pool.Replace({});
    EXPECT_TRUE(pool.Candidates(3).empty());
}

} // namespace
