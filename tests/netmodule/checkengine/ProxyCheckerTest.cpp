// The check engine against real proxy servers and scripted peers, all on loopback.
#include "ProxyChecker.h"

#include "JudgeServer.h"
#include "OpenFileLimit.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The 1500 ms here is also the upper bound that the latency expectations below use, so both must
// change together. Scripted delays of 200 and 300 ms have to fit under it. The last value is how
// many entries may be in flight at once.
const CheckLimits kShortLimits{1000ms, 1500ms, 64};

// The real servers, started once per test program and only when a test needs them.
ProxyServer* RealServer(ProxyServerKind kind, std::string& whyNot)
{
    // The reason is kept beside the server so that a failed start can be reported again by later
    // cases without a second attempt.
    struct Started
    {
        std::unique_ptr<ProxyServer> server;
        std::string whyNot;
    };
    // Being static, the map outlives the single test, and the servers in it stop when it is
    // destroyed at program exit. Nothing locks it, so it is for the test thread alone.
    static std::map<ProxyServerKind, Started> servers;
    auto found = servers.find(kind);
    // A failed start is stored too, with a null server. A proxy program that is not installed is
    // therefore tried once, and each later case that wants it skips with the same words.
    if (found == servers.end()) {
        Started started;
        started.server = ProxyServer::Start(kind, started.whyNot);
        found = servers.emplace(kind, std::move(started)).first;
    }
    // Overwrites whatever the caller had in whyNot, on success as well. The returned pointer is
    // null when the server could not start. Otherwise the map owns it, and it stays valid because
    // entries are not erased.
    whyNot = found->second.whyNot;
    return found->second.server.get();
}

ProxyEntry Loopback(std::uint16_t port)
{
    return ProxyEntry{"127.0.0.1", port, u"", u""};
}

// Collects what a check delivers and waits for its end.
class Collector
{
public:
    // The handler captures this collector by pointer, so the collector must live until the check
    // has ended. Where a checker may still be running at the end of a scope, the collector is
    // declared before it and so destroyed after it.
    ProxyChecker::ResultHandler OnResult()
    {
        // Runs while the test thread may be blocked in a wait or reading the results, hence the
        // lock around each access.
        return [this](const CheckResult& result) {
            const std::lock_guard lock(mutex_);
            // A late result marks the test as failed but is still recorded, so that the counts
            // further down show it too.
            EXPECT_FALSE(finished_) << "a result after the finished handler";
            results_.push_back(result);
            changed_.notify_all();
        };
    }
    ProxyChecker::FinishedHandler OnFinished()
    {
        // The flag and the end are set under one lock: whoever sees finished_ as true also reads
        // the matching end_.
        return [this](const CheckEnd& end) {
            const std::lock_guard lock(mutex_);
            EXPECT_FALSE(finished_) << "the finished handler ran twice";
            finished_ = true;
            end_ = end;
            changed_.notify_all();
        };
    }
    // False when the check did not finish within `timeout`.
    bool WaitFinished(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so a check that finished earlier returns
        // at once. It also absorbs spurious wake-ups. On time-out its last value is returned.
        return changed_.wait_for(lock, timeout, [this] { return finished_; });
    }
    // Returns as soon as at least `count` results are there; more may have come in by then. A
    // check that ends with fewer does not wake it early: it waits out the time-out and returns
    // false.
    bool WaitResults(std::size_t count, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    }
    // Returns a copy made under the lock, so callers may walk through it while the check goes on
    // adding results.
    std::vector<CheckResult> Results() const
    {
        const std::lock_guard lock(mutex_);
        return results_;
    }
    bool Finished() const
    {
        const std::lock_guard lock(mutex_);
        return finished_;
    }
    // Meaningful once the finished handler has run. Before that it reads the default CheckEnd, so
    // a test waits for the end or calls Stop() first.
    bool Stopped() const
    {
        const std::lock_guard lock(mutex_);
        return end_.stopped;
    }
    CheckEnd End() const
    {
        const std::lock_guard lock(mutex_);
        return end_;
    }

private:
    // Mutable, because the const readers have to lock it as well.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CheckResult> results_;
    bool finished_ = false;
    CheckEnd end_;
};

// --- One table of cases: which proxy, which check address, what the check says. ---

enum class Peer
{
    // The first three are real servers shared through RealServer, and their cases are skipped
    // where the program cannot run. The remaining peers need nothing installed.
    Tinyproxy,
    Danted,
    Microsocks,
    // Unlike SilentPort, this one fails the connect itself, so the verdict is due at once and not
    // after the time-out.
    RefusingPort,
    SilentPort,
    ClosesAtOnce,    // accepts and closes without a byte
    ClosesAfterHead, // reads the request head and closes without a byte
    HttpGarbage,     // reads the request, answers something that is not HTTP
    BannerFirst,     // greets first with a text banner, as an FTP or SMTP server does
    Http403,         // an HTTP proxy refusing
    Http407,         // an HTTP proxy wanting credentials
    Http502,         // an HTTP proxy that cannot reach the target
    Socks5Password,  // a SOCKS5 server that insists on username and password
    Socks5NoMethod,  // a SOCKS5 server that accepts none of the offered methods
    UnresolvableHost,
};

// What the check address does when a request reaches it, independent of the proxy in between. It
// decides between a fault of the proxy and a fault of the target in the expected reason.
enum class Target
{
    Answers200,
    Answers404,
    Refuses,
};

struct CheckCase
{
    const char* name;
    ProxyProtocol protocol;
    Peer peer;
    Target target;
    bool working;
    // Compared exactly with ReasonText(); empty in the rows that work.
    std::u16string_view reason;
};

// The reasons follow what the peer did. Silence is a time-out. An answer in another protocol, or a
// hang-up without a byte, is "not a proxy". A well-formed refusal in the right protocol is "the
// proxy refuses", also when the proxy only reports that the target refused it. A 404 that came
// through is charged to the target, with the status in the text.
const CheckCase kCases[] = {
    {"HttpThroughTinyproxy", ProxyProtocol::Http, Peer::Tinyproxy, Target::Answers200, true, u""},
    {"Socks4ThroughDanted", ProxyProtocol::Socks4, Peer::Danted, Target::Answers200, true, u""},
    {"Socks5ThroughDanted", ProxyProtocol::Socks5, Peer::Danted, Target::Answers200, true, u""},
    {"Socks5ThroughMicrosocks", ProxyProtocol::Socks5, Peer::Microsocks, Target::Answers200, true,
     u""},
    {"TargetAnswers404ThroughTinyproxy", ProxyProtocol::Http, Peer::Tinyproxy, Target::Answers404,
     false, u"目标返回 404"},
    {"TargetAnswers404ThroughDanted", ProxyProtocol::Socks5, Peer::Danted, Target::Answers404,
     false, u"目标返回 404"},
    {"TargetRefusesBehindTinyproxy", ProxyProtocol::Http, Peer::Tinyproxy, Target::Refuses, false,
     u"代理拒绝"},
    {"TargetRefusesBehindDantedSocks4", ProxyProtocol::Socks4, Peer::Danted, Target::Refuses, false,
     u"代理拒绝"},
    {"TargetRefusesBehindDantedSocks5", ProxyProtocol::Socks5, Peer::Danted, Target::Refuses, false,
     u"代理拒绝"},
    {"Socks4ToSocks5OnlyMicrosocks", ProxyProtocol::Socks4, Peer::Microsocks, Target::Answers200,
     false, u"不是代理"},
    // tinyproxy waits for a request line that never comes.
    {"Socks5ToHttpProxy", ProxyProtocol::Socks5, Peer::Tinyproxy, Target::Answers200, false,
     u"超时"},
    {"HttpToSocksServer", ProxyProtocol::Http, Peer::Danted, Target::Answers200, false,
     u"不是代理"},
    {"HttpRefusedPort", ProxyProtocol::Http, Peer::RefusingPort, Target::Answers200, false,
     u"连接被拒绝"},
    {"Socks4RefusedPort", ProxyProtocol::Socks4, Peer::RefusingPort, Target::Answers200, false,
     u"连接被拒绝"},
    {"Socks5RefusedPort", ProxyProtocol::Socks5, Peer::RefusingPort, Target::Answers200, false,
     u"连接被拒绝"},
    {"HttpSilentPort", ProxyProtocol::Http, Peer::SilentPort, Target::Answers200, false, u"超时"},
    {"Socks5SilentPort", ProxyProtocol::Socks5, Peer::SilentPort, Target::Answers200, false,
     u"超时"},
    {"HttpClosesAfterHead", ProxyProtocol::Http, Peer::ClosesAfterHead, Target::Answers200, false,
     u"不是代理"},
    {"Socks5ClosesAtOnce", ProxyProtocol::Socks5, Peer::ClosesAtOnce, Target::Answers200, false,
     u"不是代理"},
    {"HttpGarbage", ProxyProtocol::Http, Peer::HttpGarbage, Target::Answers200, false, u"不是代理"},
    {"Socks4BannerFirst", ProxyProtocol::Socks4, Peer::BannerFirst, Target::Answers200, false,
     u"不是代理"},
    {"Socks5BannerFirst", ProxyProtocol::Socks5, Peer::BannerFirst, Target::Answers200, false,
     u"不是代理"},
    {"Http403", ProxyProtocol::Http, Peer::Http403, Target::Answers200, false, u"代理拒绝"},
    {"Http407", ProxyProtocol::Http, Peer::Http407, Target::Answers200, false, u"代理拒绝"},
    {"Http502", ProxyProtocol::Http, Peer::Http502, Target::Answers200, false, u"代理拒绝"},
    {"Socks5Password", ProxyProtocol::Socks5, Peer::Socks5Password, Target::Answers200, false,
     u"代理拒绝"},
    {"Socks5NoAcceptableMethod", ProxyProtocol::Socks5, Peer::Socks5NoMethod, Target::Answers200,
     false, u"代理拒绝"},
    {"UnresolvableProxyHost", ProxyProtocol::Http, Peer::UnresolvableHost, Target::Answers200,
     false, u"无法解析"},
};

// GoogleTest finds this overload through the parameter's namespace and prints the row's name in
// failure messages instead of a dump of its bytes.
void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

// A scripted peer for one case, and the entry that points at it.
struct PeerSetup
{
    // At most one of the three is set, and the peer lives as long as this struct. They are null
    // for the real servers, which RealServer owns, and for the unresolvable host, which has no
    // peer.
    std::unique_ptr<ScriptedHttpServer> scripted;
    std::unique_ptr<RefusingPort> refusing;
    std::unique_ptr<SilentPort> silent;
    ProxyEntry entry;
};

// Gives nullopt when a real server cannot run, with the reason in whyNot, and the caller then
// skips its case. The scripted peers and the two special ports do not take that path.
std::optional<PeerSetup> SetUpPeer(Peer peer, std::string& whyNot)
{
    PeerSetup setup;
    // Starts a scripted server and points the entry at it. Without a reply nothing is queued, and
    // the server closes the connection straight after accepting it, which is what ClosesAtOnce
    // needs.
    const auto scripted = [&setup](std::optional<ScriptedReply> reply) {
        setup.scripted = std::make_unique<ScriptedHttpServer>();
        if (reply)
            setup.scripted->Enqueue(std::move(*reply));
        setup.entry = Loopback(setup.scripted->port());
    };
    // Fills in the entry when the server runs. A false result makes the switch below return
    // nullopt, with whyNot already set by RealServer.
    const auto real = [&](ProxyServerKind kind) -> bool {
        ProxyServer* server = RealServer(kind, whyNot);
        if (server != nullptr)
            setup.entry = Loopback(server->port());
        return server != nullptr;
    };
    switch (peer) {
    case Peer::Tinyproxy:
        if (!real(ProxyServerKind::Tinyproxy))
            return std::nullopt;
        break;
    case Peer::Danted:
        if (!real(ProxyServerKind::Danted))
            return std::nullopt;
        break;
    case Peer::Microsocks:
        if (!real(ProxyServerKind::Microsocks))
            return std::nullopt;
        break;
    case Peer::RefusingPort:
        setup.refusing = std::make_unique<RefusingPort>();
        setup.entry = Loopback(setup.refusing->port());
        break;
    case Peer::SilentPort:
        setup.silent = std::make_unique<SilentPort>();
        setup.entry = Loopback(setup.silent->port());
        break;
    case Peer::ClosesAtOnce:
        scripted(std::nullopt);
        break;
    case Peer::ClosesAfterHead:
        // An empty reply differs from no reply: the server still reads the request head first,
        // then closes without having sent a byte.
        scripted(ScriptedReply{""});
        break;
    case Peer::HttpGarbage:
        // Sent after the request has been read. It has no HTTP status line, so the answer cannot
        // be taken for a refusal by an HTTP proxy.
        scripted(ScriptedReply{"SSH-2.0-OpenSSH_9.2p1\r\nProtocol mismatch.\r\n"});
        break;
    case Peer::BannerFirst: {
        ScriptedReply banner{"220 mail.example ESMTP ready\r\n"};
        // The greeting goes out before the client's bytes are looked at. Because the connection
        // then stays open, the verdict has to come from the greeting itself: waiting for a hang-up
        // would end in a time-out and the wrong reason.
        banner.waitForRequest = false;
        banner.closeAfter = false;
        scripted(banner);
        break;
    }
    case Peer::Http403:
        // A plain HTTP request through a proxy brings one answer with no mark of who wrote it. The
        // cases expect 403, 407 and 502 to count as the proxy's refusal, while a 404 counts as the
        // target's.
        scripted(ScriptedReply{HttpReply(403, "Forbidden", "Access denied\n")});
        break;
    case Peer::Http407:
        // HTTP requires a 407 to name the wanted scheme in Proxy-Authenticate, so the reply
        // carries that header.
        scripted(ScriptedReply{HttpReply(407, "Proxy Authentication Required", "",
                                         "Proxy-Authenticate: Basic realm=\"proxy\"")});
        break;
    case Peer::Http502:
        scripted(ScriptedReply{HttpReply(502, "Bad Gateway", "")});
        break;
    case Peer::Socks5Password: {
        // Method selection: version 5, method 02 (username/password), whatever was offered; then
        // the empty credentials libcurl sends are rejected (01 01).
        ScriptedReply demand{std::string("\x05\x02\x01\x01", 4)};
        // A SOCKS greeting is not an HTTP request, so the script does not wait for one. Both
        // answers are sent in one go: the client reads 05 02 first, and 01 01 stays in its receive
        // buffer until it has sent its credentials.
        demand.waitForRequest = false;
        demand.closeAfter = false;
        scripted(demand);
        break;
    }
    case Peer::Socks5NoMethod: {
        // Version 5, then FF, which in SOCKS5 means that none of the offered methods is
        // acceptable. This is a proper SOCKS5 answer, so the case expects a refusal and not "not a
        // proxy".
        ScriptedReply none{std::string("\x05\xff", 2)};
        none.waitForRequest = false;
        none.closeAfter = false;
        scripted(none);
        break;
    }
    case Peer::UnresolvableHost:
        // A label of 64 characters: the resolver refuses the name itself, without asking a DNS
        // server, so the case holds offline and with a silent name server too.
        setup.entry = ProxyEntry{std::string(64, 'a') + ".invalid", 8080, u"", u""};
        break;
    }
    // Moving the setup into the optional moves the pointers, not the servers behind them, so the
    // port in the entry still belongs to a live peer.
    return setup;
}

// Adds nothing to the parameter. Each row runs as a test of its own with a fresh target and
// checker, while the real proxy servers are shared between rows.
class CheckTable : public testing::TestWithParam<CheckCase>
{
};

TEST_P(CheckTable, StateAndReason)
{
    const CheckCase& c = GetParam();
    std::string whyNot;
    std::optional<PeerSetup> peer = SetUpPeer(c.peer, whyNot);
    // A proxy program that is not installed skips the row instead of failing it, so the scripted
    // rows still count on such a machine.
    if (!peer)
        GTEST_SKIP() << "the proxy server cannot run here: " << whyNot;

    ScriptedHttpServer target;
    // Optional, so that a port is taken only for the rows whose target refuses. It stands before
    // the checker and so holds the port until the check is over.
    std::optional<RefusingPort> refusingTarget;
    std::string checkUrl = target.Url("/proxy/index.php");
    switch (c.target) {
    case Target::Answers200:
        // 100,000 bytes is longer than the 65,536 that a check may read of a body, so the working
        // rows also cover an answer that is not read to its end.
        target.Enqueue(HttpReply(200, "OK", std::string(100000, 'x')));
        break;
    case Target::Answers404:
        target.Enqueue(HttpReply(404, "Not Found", "no such page\n"));
        break;
    case Target::Refuses:
        refusingTarget.emplace();
        // The scripted target stays up but is no longer the check address, so it is not asked in
        // these rows.
        checkUrl = "http://127.0.0.1:" + std::to_string(refusingTarget->port()) + "/";
        break;
    }

    Collector collector;
    ProxyChecker checker(checkUrl, kShortLimits);
    checker.Start(c.protocol, {peer->entry}, collector.OnResult(), collector.OnFinished());
    // An assertion that ends the test, because the lines below would otherwise read the results of
    // an unfinished check.
    ASSERT_TRUE(collector.WaitFinished());
    EXPECT_FALSE(collector.Stopped());
    const std::vector<CheckResult> results = collector.Results();
    // Has to hold before results[0] is touched: on an empty vector that access would be undefined.
    ASSERT_EQ(results.size(), 1u);
    const CheckResult& result = results[0];
    EXPECT_EQ(result.index, 0u);
    EXPECT_EQ(result.Working(), c.working);
    EXPECT_EQ(StateText(result), c.working ? u"可用" : u"不可用");
    EXPECT_EQ(ReasonText(result), c.reason)
        << "failure " << static_cast<int>(result.failure) << ", status " << result.targetStatus;
    if (c.working) {
        EXPECT_EQ(result.targetStatus, 200);
        // Zero is allowed, since on loopback the whole exchange can take less than a millisecond.
        EXPECT_GE(result.latencyMs, 0);
        EXPECT_LT(result.latencyMs, 1500);
        // The check address was asked exactly once, through the proxy.
        EXPECT_EQ(target.ConnectionCount(), 1u);
    }
}

// The last argument names each test after its row instead of a running number. GoogleTest wants
// such names unique within the suite and made of letters, digits and underscores, which limits
// what a row may be called.
INSTANTIATE_TEST_SUITE_P(Cases, CheckTable, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// --- The request, the body and the environment. ---

TEST(ProxyChecker, AsksTheCheckAddressThroughTheProxyWithoutCredentialsAndTimesTheAnswer)
{
    // The scripted server plays the proxy and answers for the target itself. The name list.example
    // need not resolve, because an HTTP proxy is handed the whole address.
    ScriptedHttpServer proxy;
    ScriptedReply answer{HttpReply(200, "OK", "fine")};
    // Gives the latency a known floor: with the answer held back for 200 ms, the result must lie
    // from 200 up to below 1500.
    answer.delay = 200ms;
    proxy.Enqueue(answer);
    Collector collector;
    ProxyChecker checker("http://list.example:8080/proxy/index.php", kShortLimits);
    checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, collector.OnResult(),
                  collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    // The server is stopped before its records are read, so nothing can be added to them
    // afterwards.
    proxy.Stop();
    const std::vector<std::string> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    // The full address in the request line is the form used towards a proxy. A direct request
    // would carry only "/proxy/index.php".
    EXPECT_TRUE(request.starts_with("GET http://list.example:8080/proxy/index.php HTTP/1.1\r\n"))
        << request;
    // The port belongs in the Host header because 8080 is not the default for http.
    EXPECT_NE(request.find("\r\nHost: list.example:8080\r\n"), std::string::npos) << request;
    // The search covers the whole recorded request, so a header would be found wherever it stands.
    // "Authorization:" is also part of "Proxy-Authorization:", so the second search catches both.
    for (const char* header : {"Cookie:", "Authorization:", "Proxy-Authorization:"})
        EXPECT_EQ(request.find(header), std::string::npos) << request;
    ASSERT_EQ(collector.Results().size(), 1u);
    EXPECT_TRUE(collector.Results()[0].Working());
    // The latency is the wait for the whole answer.
    EXPECT_GE(collector.Results()[0].latencyMs, 200);
    EXPECT_LT(collector.Results()[0].latencyMs, 1500);
}

// SOCKS5 hands the check host's name to the proxy (socks5h); SOCKS4 sends the address resolved
// here. Each scripted proxy refuses the request, and records it.
TEST(ProxyChecker, Socks5SendsTheHostNameSocks4TheAddress)
{
    ScriptedHttpServer socks5;
    // Method "no authentication", then the reply "host unreachable".
    ScriptedReply socks5Reply{std::string("\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0", 12)};
    // Both answers, 2 bytes for the method and 10 for the refusal, are sent without waiting, and
    // the client takes each when it reaches that step. The explicit length of 12 above is needed
    // because the string contains zero bytes.
    socks5Reply.waitForRequest = false;
    socks5.Enqueue(socks5Reply);
    Collector collector5;
    ProxyChecker checker5("http://list.example:8080/proxy/index.php", kShortLimits);
    checker5.Start(ProxyProtocol::Socks5, {Loopback(socks5.port())}, collector5.OnResult(),
                   collector5.OnFinished());
    ASSERT_TRUE(collector5.WaitFinished());
    socks5.Stop();
    // The one record holds the client's greeting and its CONNECT request in a row. That is why the
    // request is searched for inside the record and not expected at its start.
    ASSERT_EQ(socks5.Requests().size(), 1u);
    // CONNECT to a domain name (type 03), "list.example", port 8080.
    EXPECT_NE(
        socks5.Requests()[0].find(std::string("\x05\x01\x00\x03\x0clist.example\x1f\x90", 18)),
        std::string::npos);
    ASSERT_EQ(collector5.Results().size(), 1u);
    EXPECT_EQ(ReasonText(collector5.Results()[0]), u"代理拒绝");

    ScriptedHttpServer socks4;
    // Eight bytes with an explicit length, because the first is already zero and would otherwise
    // end the string at once. 5b is the SOCKS4 code for a rejected request.
    ScriptedReply socks4Reply{std::string("\x00\x5b\0\0\0\0\0\0", 8)}; // request rejected
    socks4Reply.waitForRequest = false;
    socks4.Enqueue(socks4Reply);
    Collector collector4;
    // SOCKS4 resolves the name on this side, so the test uses localhost, which needs no name
    // server. With list.example the check could fail before the proxy was asked.
    ProxyChecker checker4("http://localhost:8080/proxy/index.php", kShortLimits);
    checker4.Start(ProxyProtocol::Socks4, {Loopback(socks4.port())}, collector4.OnResult(),
                   collector4.OnFinished());
    ASSERT_TRUE(collector4.WaitFinished());
    socks4.Stop();
    // SOCKS4 has no greeting, so the CONNECT request is the very first thing in the record and can
    // be compared from the start.
    ASSERT_EQ(socks4.Requests().size(), 1u);
    // CONNECT (04 01), port 8080, 127.0.0.1, empty user id: no name for the proxy to resolve.
    EXPECT_TRUE(
        socks4.Requests()[0].starts_with(std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01\x00", 9)));
    ASSERT_EQ(collector4.Results().size(), 1u);
    EXPECT_EQ(ReasonText(collector4.Results()[0]), u"代理拒绝");
}

// --- What a working answer holds. ---

CheckOptions Expecting(std::string text)
{
    // The other options keep their defaults. WithoutDetectionAnEntryIsAskedOnlyAsListed relies on
    // that: with this helper, type detection is off.
    CheckOptions options;
    options.expect = std::move(text);
    return options;
}

// "免费代理列表" in GBK.
const std::string kGbkProxyList = "\xc3\xe2\xb7\xd1\xb4\xfa\xc0\xed\xc1\xd0\xb1\xed";

// The scripted proxy sends `body` byte for byte under the given content type, and `expect` is what
// the check looks for after decoding. The two can therefore be in different encodings.
struct ContentCase
{
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::string expect;
    std::u16string_view reason; // empty: working
};

// Valid for ASCII input only: each character becomes itself followed by a zero byte, so "P" gives
// 50 00. Other characters would need a real conversion.
std::string Utf16Le(std::string_view ascii)
{
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Two rows mark the edge of the 64 KiB limit. "Proxy list" has 10 characters: after 65,526 fillers
// it ends exactly at byte 65,536 and is found, and after 65,536 fillers it starts just past the
// limit and is missed. The 404 row shows that the right text does not make up for a wrong status.
const ContentCase kContentCases[] = {
    {"TextPresent", 200, "<html><h1>Proxy list</h1></html>", "text/html", "Proxy list", u""},
    // A proxy that answers every request with a page of its own (a portal, an advert).
    {"HijackingProxy", 200, "<html><title>Portal</title>Please log in</html>", "text/html",
     "Proxy list", u"内容不符"},
    {"EmptyExpectTakesAny2xx", 200, "anything", "text/plain", "", u""},
    {"DecodedByTheHeaderCharset", 200, kGbkProxyList, "text/plain; charset=gbk", "代理列表", u""},
    {"DecodedByTheMetaCharset", 200,
     "<html><head><meta charset=\"gb2312\"></head><body>" + kGbkProxyList + "</body></html>",
     "text/html", "代理列表", u""},
    {"WrongCharsetHidesTheText", 200, kGbkProxyList, "text/plain; charset=iso-8859-1", "代理列表",
     u"内容不符"},
    {"AsciiTextInUtf16", 200, Utf16Le("the Proxy list"), "text/plain; charset=utf-16le",
     "Proxy list", u""},
    {"TextWithinTheFirst64KiB", 200, std::string(64 * 1024 - 10, 'x') + "Proxy list", "text/plain",
     "Proxy list", u""},
    {"TextBeyondTheFirst64KiB", 200, std::string(64 * 1024, 'x') + "Proxy list", "text/plain",
     "Proxy list", u"内容不符"},
    {"TextInANon2xxAnswer", 404, "Proxy list", "text/plain", "Proxy list", u"目标返回 404"},
};

void PrintTo(const ContentCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds nothing to the parameter; each row gets its own proxy, collector and checker.
class ContentTable : public testing::TestWithParam<ContentCase>
{
};

// The scripted peer is the HTTP proxy and answers for the target itself.
TEST_P(ContentTable, WorksOnlyWithTheExpectedText)
{
    const ContentCase& c = GetParam();
    ScriptedHttpServer proxy;
    // The reason phrase knows two cases: 200 is "OK" and any other status becomes "Not Found". A
    // row with a third status would need its own phrase.
    proxy.Enqueue(HttpReply(c.status, c.status == 200 ? "OK" : "Not Found", c.body,
                            "Content-Type: " + c.contentType));
    Collector collector;
    CheckOptions options;
    // Empty in one row on purpose: then the content is not looked at and any 2xx answer is enough.
    options.expect = c.expect;
    ProxyChecker checker("http://list.example/proxy/index.php", kShortLimits, options);
    checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, collector.OnResult(),
                  collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    ASSERT_EQ(collector.Results().size(), 1u);
    // Copied, not bound by reference to the element: Results() returns a temporary vector, and a
    // reference into it would dangle after this line.
    const CheckResult result = collector.Results()[0];
    EXPECT_EQ(ReasonText(result), c.reason);
    // Three views of one outcome have to agree: a result works exactly when it has no reason, and
    // exactly then its latency is not negative. A failed result thus carries a negative latency.
    EXPECT_EQ(result.Working(), c.reason.empty());
    EXPECT_EQ(result.latencyMs >= 0, c.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentTable, testing::ValuesIn(kContentCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The latency is the time to the whole answer: a body that comes late counts, and one that comes
// after the time-out is a time-out, however good its head.
TEST(ProxyChecker, TheRightTextAfterTheTimeOutIsATimeOut)
{
    // The body is 4 dots plus the 12 characters of "Proxy list..", which makes the 16 bytes
    // announced. With a wrong length the check would end for another reason than the time-out.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 16\r\n\r\n";
    ScriptedHttpServer proxy;
    ScriptedReply late{head + "...." + "Proxy list.."};
    late.trickleBytes = head.size() + 4; // the head and a little at once, the text 12 s later
    late.trickleDelay = 12s;
    proxy.Enqueue(late);
    Collector collector;
    CheckOptions options;
    options.expect = "Proxy list";
    // The text arrives after 12 s and the second limit is 10 s, so the time-out has to win even
    // though the head and the first 4 bytes came at once.
    ProxyChecker checker("http://list.example/", CheckLimits{5000ms, 10000ms, 64}, options);
    checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, collector.OnResult(),
                  collector.OnFinished());
    // More than the default wait, as this check is expected to run for its full 10 s.
    ASSERT_TRUE(collector.WaitFinished(30s));
    ASSERT_EQ(collector.Results().size(), 1u);
    EXPECT_EQ(ReasonText(collector.Results()[0]), u"超时");
}

// The counterpart to the time-out case above: the same kind of late body, but within the limit, so
// the entry works and the delay shows up in its latency.
TEST(ProxyChecker, TimesTheWholeAnswer)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    ScriptedHttpServer proxy;
    ScriptedReply slowBody{head + "Proxy list"};
    // The first piece is exactly the head. The 10 bytes of body fit into the second, so there is
    // one pause of 300 ms. A latency taken when the head arrived would be close to zero and fail
    // the test.
    slowBody.trickleBytes = head.size();
    slowBody.trickleDelay = 300ms;
    proxy.Enqueue(slowBody);
    Collector collector;
    ProxyChecker checker("http://list.example/", kShortLimits, Expecting("Proxy list"));
    checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, collector.OnResult(),
                  collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    ASSERT_EQ(collector.Results().size(), 1u);
    EXPECT_TRUE(collector.Results()[0].Working());
    EXPECT_GE(collector.Results()[0].latencyMs, 300);
}

// An endless answer without the text: no more than the first 64 KiB is read, counted at the peer
// (once the check has closed, the peer's sends fail).
TEST(ProxyChecker, ReadsNoMoreThan64KiBOfABody)
{
    // Sixteen times what a check may read, so a check that reads on to the end is far outside the
    // bound tested below.
    constexpr std::size_t kBody = 1024 * 1024;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kBody) +
        "\r\n\r\n";
    ScriptedHttpServer proxy;
    // The text stands in the last 10 bytes of the body. Finding it would prove that the whole
    // megabyte had been read.
    ScriptedReply large{head + std::string(kBody - 10, 'x') + "Proxy list"};
    // Pieces of 8 KiB with a pause of 20 ms reach the limit after about 8 pieces. Without the
    // pause, the sockets' buffers could swallow much of the body before the peer notices that the
    // check has closed.
    large.trickleBytes = 8 * 1024;
    large.trickleDelay = 20ms;
    proxy.Enqueue(large);
    Collector collector;
    // The long limits make sure that the size of the body ends this check and not the clock.
    ProxyChecker checker("http://list.example/", CheckLimits{5000ms, 60000ms, 64},
                         Expecting("Proxy list"));
    checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, collector.OnResult(),
                  collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished(90s));
    ASSERT_EQ(collector.Results().size(), 1u);
    EXPECT_EQ(ReasonText(collector.Results()[0]), u"内容不符");
    // Ends the server's sending, so that the byte count read next is final.
    proxy.Stop();
    ASSERT_EQ(proxy.BytesSent().size(), 1u);
    // The head, 64 KiB, and what was in flight when the check closed: a few pieces at most.
    EXPECT_LT(proxy.BytesSent()[0], head.size() + kCheckBodyLimit + 6 * 8 * 1024);
}

// --- Finding the type an entry really speaks. ---

struct DetectCase
{
    const char* name;
    ProxyProtocol listed;
    Peer peer;
    std::u16string_view reason;            // empty: working
    // Empty in two situations: the entry works as listed, or no type works at all. The reason
    // tells them apart.
    std::optional<ProxyProtocol> detected; // the type found instead of the listed one
    // Compared only where SetUpPeer made a scripted server; the 0 in the other rows is not looked
    // at.
    std::size_t connections;               // at a scripted peer: how often it was tried
};

// The rows fix when other types are tried: after an answer that is not in the listed protocol, but
// not after a time-out, a refused connect or a refusal by the proxy. HttpGarbage gets 3
// connections, one for each of HTTP, SOCKS4 and SOCKS5. Danted speaks both SOCKS versions, so its
// row also fixes that SOCKS5 is the type reported.
const DetectCase kDetectCases[] = {
    {"MicrosocksListedAsHttp", ProxyProtocol::Http, Peer::Microsocks, u"", ProxyProtocol::Socks5,
     0},
    {"DantedListedAsHttp", ProxyProtocol::Http, Peer::Danted, u"", ProxyProtocol::Socks5, 0},
    {"MicrosocksListedAsSocks4", ProxyProtocol::Socks4, Peer::Microsocks, u"",
     ProxyProtocol::Socks5, 0},
    {"TinyproxyAsListed", ProxyProtocol::Http, Peer::Tinyproxy, u"", std::nullopt, 0},
    // tinyproxy keeps waiting for a request line: silent ones are not asked again.
    {"TinyproxyListedAsSocks5", ProxyProtocol::Socks5, Peer::Tinyproxy, u"超时", std::nullopt, 0},
    {"RefusedIsNotTriedAgain", ProxyProtocol::Http, Peer::RefusingPort, u"连接被拒绝", std::nullopt,
     0},
    {"ProxyRefusalIsNotTriedAgain", ProxyProtocol::Http, Peer::Http403, u"代理拒绝", std::nullopt,
     1},
    {"NoProtocolAtAllIsTriedAsEachType", ProxyProtocol::Http, Peer::HttpGarbage, u"不是代理",
     std::nullopt, 3},
};

void PrintTo(const DetectCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds nothing to the parameter; it gives the detection rows a suite name of their own.
class DetectTable : public testing::TestWithParam<DetectCase>
{
};

TEST_P(DetectTable, TriesTheOtherTypesOnlyAfterAnAnswerInAnotherProtocol)
{
    const DetectCase& c = GetParam();
    std::string whyNot;
    std::optional<PeerSetup> peer = SetUpPeer(c.peer, whyNot);
    if (!peer)
        GTEST_SKIP() << "the proxy server cannot run here: " << whyNot;
    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "<html>Proxy list</html>"));
    Collector collector;
    CheckOptions options;
    // The text is required here so that a type counts as found only when the target's own page
    // came back through the proxy.
    options.expect = "Proxy list";
    options.detectType = true;
    ProxyChecker checker(target.Url("/proxy/index.php"), kShortLimits, options);
    checker.Start(c.listed, {peer->entry}, collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    ASSERT_EQ(collector.Results().size(), 1u);
    const CheckResult result = collector.Results()[0];
    EXPECT_EQ(ReasonText(result), c.reason);
    // Stays false for an entry that works as listed: the flag means that another type was found,
    // not that detection was switched on.
    EXPECT_EQ(result.typeDetected, c.detected.has_value());
    // The detected protocol is looked at only where the row expects one; in other results its
    // value is not relied on.
    if (c.detected) {
        EXPECT_EQ(result.detectedProtocol, *c.detected);
    }
    if (peer->scripted) {
        // Stopped first, so that the number of connections can no longer change while it is
        // compared.
        peer->scripted->Stop();
        EXPECT_EQ(peer->scripted->ConnectionCount(), c.connections);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectTable, testing::ValuesIn(kDetectCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Asks the same server in the same wrong way as the row MicrosocksListedAsHttp, where detection
// finds SOCKS5. Here the first failure has to stand, and the target must not be reached.
TEST(ProxyChecker, WithoutDetectionAnEntryIsAskedOnlyAsListed)
{
    std::string whyNot;
    ProxyServer* microsocks = RealServer(ProxyServerKind::Microsocks, whyNot);
    if (microsocks == nullptr)
        GTEST_SKIP() << whyNot;
    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "Proxy list"));
    Collector collector;
    ProxyChecker checker(target.Url("/"), kShortLimits, Expecting("Proxy list"));
    checker.Start(ProxyProtocol::Http, {Loopback(microsocks->port())}, collector.OnResult(),
                  collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    ASSERT_EQ(collector.Results().size(), 1u);
    EXPECT_EQ(ReasonText(collector.Results()[0]), u"不是代理");
    EXPECT_FALSE(collector.Results()[0].typeDetected);
    EXPECT_EQ(target.ConnectionCount(), 0u);
}

// no_proxy in the environment never turns a check into a direct request.
TEST(ProxyChecker, IgnoresNoProxyInTheEnvironment)
{
    ScriptedHttpServer target; // would answer 200 if asked directly
    // An answer that would count as working, so a check that went round the proxy would show up
    // with an empty reason.
    target.Enqueue(HttpReply(200, "OK", ""));
    ScriptedHttpServer proxy;
    proxy.Enqueue(HttpReply(403, "Forbidden", ""));
    // An asterisk asks libcurl to go round the proxy for every host. Both spellings are set
    // because libcurl knows both, and they are set before the checker exists, so it cannot have
    // read an earlier state.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    Collector collector;
    {
        // The inner block destroys the checker before the variables are removed. Changing the
        // environment while another thread may be reading it is not allowed.
        ProxyChecker checker(target.Url("/"), kShortLimits);
        checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, collector.OnResult(),
                      collector.OnFinished());
        // A plain expectation and not an assertion: an assertion would leave the test here and
        // skip the two calls that clear the environment for the tests that follow.
        EXPECT_TRUE(collector.WaitFinished());
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    ASSERT_EQ(collector.Results().size(), 1u);
    // The 403 can have come only from the scripted proxy, so this reason shows which way the
    // request went.
    EXPECT_EQ(ReasonText(collector.Results()[0]), u"代理拒绝");
    EXPECT_EQ(target.ConnectionCount(), 0u);
}

// --- Streaming, stopping, restarting, concurrency. ---

TEST(ProxyChecker, ResultsArriveAsEachProxyAnswers)
{
    SilentPort silent;
    RefusingPort refusing;
    ScriptedHttpServer proxy;
    proxy.Enqueue(HttpReply(200, "OK", ""));
    Collector collector;
    // One server is both the proxy and the check address, as the scripted peer answers by itself.
    // The silent entry needs seconds to time out, while the other two are done within
    // milliseconds.
    ProxyChecker checker(proxy.Url("/"), CheckLimits{2000ms, 3000ms, 64});
    // The silent one first in the list, answered last.
    checker.Start(ProxyProtocol::Http,
                  {Loopback(silent.port()), Loopback(proxy.port()), Loopback(refusing.port())},
                  collector.OnResult(), collector.OnFinished());
    // Waits for two results, not for the end. Finished() being false right after proves that
    // results are handed over while an entry is still open.
    ASSERT_TRUE(collector.WaitResults(2));
    EXPECT_FALSE(collector.Finished()) << "the answered ones came only with the time-out";
    ASSERT_TRUE(collector.WaitFinished());
    const std::vector<CheckResult> results = collector.Results();
    ASSERT_EQ(results.size(), 3u);
    // Results stand in the order in which entries finished. The index leads back to the place in
    // the list, so the first entry is found last here.
    EXPECT_EQ(results[2].index, 0u);
    EXPECT_EQ(ReasonText(results[2]), u"超时");
    // Sorted by index before comparing, because the order between the working proxy and the
    // refused one is not fixed.
    std::map<std::size_t, std::u16string> reasons;
    for (const CheckResult& r : results)
        reasons[r.index] = ReasonText(r);
    EXPECT_EQ(reasons[1], u"");
    EXPECT_EQ(reasons[2], u"连接被拒绝");
}

TEST(ProxyChecker, StopEndsTheCheckKeepsResultsAndDeliversNothingAfter)
{
    SilentPort silent;
    RefusingPort refusing;
    std::vector<ProxyEntry> entries;
    // Every tenth entry is refused at once, the rest stay silent. With 32 slots the first round
    // holds the refused entries 0, 10, 20 and 30, so there are early results while the silent ones
    // keep their slots busy.
    for (int i = 0; i < 100; ++i)
        entries.push_back(Loopback(i % 10 == 0 ? refusing.port() : silent.port()));
    Collector collector;
    // The limits are much longer than the test, so no silent entry times out before Stop(). The
    // check address does not matter, since no entry gets as far as asking for it.
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{10000ms, 20000ms, 32});
    checker.Start(ProxyProtocol::Socks5, entries, collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitResults(1)); // the refused ones among the first 32
    EXPECT_TRUE(checker.Running());

    const auto before = std::chrono::steady_clock::now();
    checker.Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 5s) << "Stop() is meant to take well under a second";
    // Asked without any wait: when Stop() returns on the test thread, the check is over and the
    // finished handler has already run.
    EXPECT_FALSE(checker.Running());
    EXPECT_TRUE(collector.Finished());
    EXPECT_TRUE(collector.Stopped());
    const std::size_t delivered = collector.Results().size();
    EXPECT_GE(delivered, 1u);
    // Entries cut off or not yet begun get no result. The loop below confirms it: each result
    // delivered is a refused connect, and none is a failure caused by stopping.
    EXPECT_LT(delivered, entries.size());
    for (const CheckResult& r : collector.Results())
        EXPECT_EQ(ReasonText(r), u"连接被拒绝");
    // Leaves time for a stray delivery, which would change the count and also trip the check in
    // the collector's result handler.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.Results().size(), delivered);

    checker.Stop(); // nothing runs: does nothing
    EXPECT_FALSE(checker.Running());
}

TEST(ProxyChecker, StopFromAResultHandlerEndsTheCheck)
{
    RefusingPort refusing;
    Collector collector;
    // With one slot the entries go one after another, so stopping at the first result leaves the
    // other 49 without one, and exactly one result is expected.
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{5000ms, 10000ms, 1});
    const ProxyChecker::ResultHandler collect = collector.OnResult();
    checker.Start(
        ProxyProtocol::Http, std::vector<ProxyEntry>(50, Loopback(refusing.port())),
        [&](const CheckResult& result) {
            // Recorded first, then stopped. Stop() is called here from inside the check's own
            // delivery, so it must not wait for the check to end: it would be waiting for itself.
            collect(result);
            checker.Stop();
        },
        collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    EXPECT_TRUE(collector.Stopped());
    EXPECT_EQ(collector.Results().size(), 1u);
    // A second Stop(), now from the test thread and outside the handler. Running() is asked only
    // after it, because the first call returned while the check was still winding down.
    checker.Stop();
    EXPECT_FALSE(checker.Running());
}

TEST(ProxyChecker, StartsAgainAfterStopAndStopsTheRunningCheckFirst)
{
    SilentPort silent;
    ScriptedHttpServer proxy;
    proxy.Enqueue(HttpReply(200, "OK", ""));
    // The limits are so long that the first check cannot end by itself during the test. Its end
    // has to come from the second Start().
    ProxyChecker checker(proxy.Url("/"), CheckLimits{10000ms, 20000ms, 8});

    Collector first;
    checker.Start(ProxyProtocol::Http, {Loopback(silent.port())}, first.OnResult(),
                  first.OnFinished());
    Collector second;
    // No Stop() in between: Start() has to end the running check itself and call its finished
    // handler before it begins the new one. Two collectors keep the results of the two runs apart.
    checker.Start(ProxyProtocol::Http, {Loopback(proxy.port())}, second.OnResult(),
                  second.OnFinished());
    // The first check ended, stopped, before the second one began.
    EXPECT_TRUE(first.Finished());
    EXPECT_TRUE(first.Stopped());
    EXPECT_TRUE(first.Results().empty());
    ASSERT_TRUE(second.WaitFinished());
    EXPECT_FALSE(second.Stopped());
    ASSERT_EQ(second.Results().size(), 1u);
    EXPECT_TRUE(second.Results()[0].Working());
}

TEST(ProxyChecker, DestructorStopsARunningCheck)
{
    SilentPort silent;
    Collector collector;
    {
        // The inner block makes the destructor run before the collector is read. With a 10 s limit
        // and silent peers, an end seen straight after the block can only come from there, so no
        // wait is needed.
        ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{10000ms, 20000ms, 8});
        checker.Start(ProxyProtocol::Socks4, std::vector<ProxyEntry>(20, Loopback(silent.port())),
                      collector.OnResult(), collector.OnFinished());
    }
    EXPECT_TRUE(collector.Finished());
    EXPECT_TRUE(collector.Stopped());
}

TEST(ProxyChecker, AnEmptyListFinishesAtOnce)
{
    Collector collector;
    ProxyChecker checker("http://127.0.0.1:9/", kShortLimits);
    // Without entries there is no result to trigger the end, yet the finished handler must still
    // run, and the end must not count as stopped.
    checker.Start(ProxyProtocol::Http, {}, collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    EXPECT_FALSE(collector.Stopped());
    EXPECT_TRUE(collector.Results().empty());
}

// Many entries, few at a time: the proxy (scripted, answering after a pause) never sees more
// requests waiting at once than the limit, every entry gets exactly one result, and the same
// proxy listed more than once is checked once per entry.
TEST(ProxyChecker, ManyEntriesWithinTheConcurrencyLimit)
{
    constexpr std::size_t kEntries = 240;
    constexpr std::size_t kLimit = 12;
    ScriptedHttpServer proxy;
    // One reply for each entry. The pause of 20 ms keeps requests waiting side by side, which
    // makes the number in flight visible at the proxy. With 12 at a time, 240 entries take at
    // least 20 rounds, or about 400 ms.
    for (std::size_t i = 0; i < kEntries; ++i) {
        ScriptedReply reply{HttpReply(200, "OK", "")};
        reply.delay = 20ms;
        proxy.Enqueue(reply);
    }
    Collector collector;
    ProxyChecker checker(proxy.Url("/"), CheckLimits{5000ms, 10000ms, kLimit});
    checker.Start(ProxyProtocol::Http, std::vector<ProxyEntry>(kEntries, Loopback(proxy.port())),
                  collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished(60s));
    const std::vector<CheckResult> results = collector.Results();
    ASSERT_EQ(results.size(), kEntries);
    // Counts results by list position. The entries are identical, so the index is the only way to
    // notice one that was reported twice or left out.
    std::vector<int> seen(kEntries, 0);
    for (const CheckResult& r : results) {
        // An assertion, because the index is used on the next line to write into the vector.
        ASSERT_LT(r.index, kEntries);
        ++seen[r.index];
        EXPECT_TRUE(r.Working()) << r.index << ": " << static_cast<int>(r.failure);
    }
    for (std::size_t i = 0; i < kEntries; ++i)
        EXPECT_EQ(seen[i], 1) << "entry " << i;
    // Equality shows that each entry opened a connection of its own, although all of them name the
    // same proxy, and that none was tried twice.
    EXPECT_EQ(proxy.ConnectionCount(), kEntries);
    // The limit is tested from both sides: never above 12, and more than one at a time, so that a
    // check working strictly in sequence would fail as well.
    EXPECT_LE(proxy.MaxAwaitingReply(), kLimit);
    EXPECT_GT(proxy.MaxAwaitingReply(), 1u) << "the entries were checked one at a time";
}

// --- Thousands in flight: the engine waits on events, not on a pass over every transfer. ---

std::size_t OpenFiles()
{
    // Counts the entries of Linux's own list of this process's descriptors. Reading the folder
    // opens one more, which is counted too. Every call includes it, so comparing two counts stays
    // exact.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Polls, since nothing signals that another thread has opened a socket. The count is read before
// the clock, so a target already reached returns true even with a zero time-out.
bool WaitOpenFiles(std::size_t atLeast, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (OpenFiles() < atLeast) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// 8,192 transfers waiting on a listener that never accepts (its backlog full, the rest of the
// connects unanswered): Stop() ends them all at once and leaves no socket behind.
TEST(ProxyChecker, StopsAtOnceWithEightThousandInFlight)
{
    constexpr std::size_t kSlots = 8192;
    // Each transfer needs a socket, so the soft limit must be raised first. The function returns
    // how many slots the limits allow, and anything below 8192 would make the later count
    // impossible to reach.
    ASSERT_EQ(RaiseFileLimitFor(kSlots), kSlots) << "the hard open-file limit is too low here";
    SilentPort silent;
    // Taken after the listener exists, so its socket belongs to the baseline in both comparisons
    // below.
    const std::size_t before = OpenFiles();
    Collector collector;
    {
        // The list is 1,000 entries longer than the slots, so there is still work queued when
        // Stop() is called and that must be dropped as well.
        ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{20000ms, 30000ms, kSlots});
        checker.Start(ProxyProtocol::Http,
                      std::vector<ProxyEntry>(kSlots + 1000, Loopback(silent.port())),
                      collector.OnResult(), collector.OnFinished());
        // Waits until each slot holds a socket. Stopping earlier would time a half-filled engine.
        ASSERT_TRUE(WaitOpenFiles(before + kSlots, 20s)) << OpenFiles() << " files open";

        const auto asked = std::chrono::steady_clock::now();
        checker.Stop();
        const auto took = std::chrono::steady_clock::now() - asked;
        // Meant to be far below 0.2 s (bench_check times it); generous here for a loaded machine.
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(collector.Stopped());
        // No entry had finished, and a stopped one is not reported as failed, so the list stays
        // empty.
        EXPECT_TRUE(collector.Results().empty());
    }
    // Read after the checker has been destroyed, so whatever it held for itself must be closed
    // too, not just the sockets of the transfers.
    EXPECT_EQ(OpenFiles(), before) << "files left open after the check";
}

// Under an open-file limit below the slots asked for, the check holds no more transfers than
// the limit leaves sockets for: no entry fails for want of a socket of its own.
TEST(ProxyChecker, HoldsNoMoreTransfersThanTheOpenFileLimitAllows)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit is lowered; the hard limit stays as it was read a moment before.
    limit.rlim_cur = 256; // the test's own process: the limit is not put back
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Some descriptors are kept back for the rest of the program, so the slots are the limit minus
    // that reserve and not the full 256.
    ASSERT_EQ(SlotsWithinSoftLimit(4096), 256 - kFilesBesideCheck);

    SilentPort silent;
    constexpr std::size_t kEntries = 600;
    Collector collector;
    // Asks for 4096 slots although fewer than 256 can be had. The 600 silent entries therefore
    // need at least three rounds of about 300 ms each.
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{300ms, 300ms, 4096});
    checker.Start(ProxyProtocol::Socks5, std::vector<ProxyEntry>(kEntries, Loopback(silent.port())),
                  collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished(30s));
    const std::vector<CheckResult> results = collector.Results();
    // Entries beyond the slots have to wait for a free one and still get a result; none is
    // dropped.
    ASSERT_EQ(results.size(), kEntries);
    // Each entry must fail by the clock. An entry that got no socket would show a different
    // reason, and the assertion stops at the first one instead of printing hundreds.
    for (const CheckResult& r : results)
        ASSERT_EQ(ReasonText(r), u"超时") << "entry " << r.index;
}

// The soft limit goes up as far as the slots need and the hard limit allows, never down.
TEST(OpenFileLimit, RaisesTheSoftLimitUpToTheHardOne)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 2000u) << "the hard open-file limit is too low here";
    // A soft limit of 200 under a hard limit of 2000 gives the calls below a known start: enough
    // for 100 slots, too little for 1000, and no way to reach 8192.
    limit.rlim_cur = 200;
    limit.rlim_max = 2000; // lowered for good in this test's process only
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    EXPECT_EQ(RaiseFileLimitFor(100), 100u);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 200u) << "enough already: left as it was";

    // 1000 slots plus the reserve are more than 200 and less than 2000, so the request is met in
    // full and the soft limit rises to exactly that sum, not to the hard limit.
    EXPECT_EQ(RaiseFileLimitFor(1000), 1000u);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 1000u + kFilesBesideCheck);

    // 8192 slots would need more than the hard limit, so the answer is what 2000 leaves after the
    // reserve. The raise on the next line has to give the same number and take the soft limit all
    // the way up.
    EXPECT_EQ(SlotsWithinHardLimit(8192), 2000u - kFilesBesideCheck);
    EXPECT_EQ(RaiseFileLimitFor(8192), 2000u - kFilesBesideCheck) << "capped by the hard limit";
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 2000u);

    // With so few files nothing is left once the reserve is taken off. The result is held at one,
    // so that a check can still move forward, one entry at a time.
    EXPECT_EQ(SlotsWithinFileLimit(10, 20), 1u) << "never no slot at all";
}

// --- HTTPS through HTTP proxies, against openssl s_server with certificates made now. ---

int ConnectLoopback(std::uint16_t port)
{
    // The caller owns the descriptor that is returned and must close it; -1 means that nobody
    // accepted. Close-on-exec keeps it out of the openssl processes forked by these tests.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// openssl s_server serving its working folder (-WWW) with one of the test certificates.
class TlsSite
{
public:
    // The folder serves two purposes: it holds the certificate and key picked by `name`, and it is
    // what the server hands out. Each file in it can thus be fetched with Url("/file").
    TlsSite(const std::string& certs, const std::string& name)
    {
        RefusingPort free; // a free port, held until just before the server binds it
        port_ = free.port();
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        const std::string cert = certs + "/" + name + ".pem";
        const std::string key = certs + "/" + name + ".key";
        // The strings for the command line are built before the fork. Other threads may exist, and
        // after a fork the child must not allocate memory, since another thread may have held the
        // allocator's lock.
        pid_ = ::fork();
        // The child changes folder because -WWW serves files relative to the working folder. It
        // leaves through _exit on failure, so the test program's exit handlers do not run a second
        // time in the copy.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::chdir(certs.c_str()) != 0)
                ::_exit(127);
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
                     cert.c_str(), "-key", key.c_str(), "-WWW", nullptr);
            ::_exit(127);
        }
    }
    // Kills the server outright and then collects it, so no zombie process stays behind after the
    // test.
    ~TlsSite()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The constructor returns before openssl has bound its port, so a test must call this first.
    // It tries to connect 400 times with 25 ms between, about 10 s in all. False also covers an
    // openssl that could not be started.
    bool WaitListening() const
    {
        for (int i = 0; i < 400; ++i) {
            const int fd = ConnectLoopback(port_);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    std::uint16_t port() const { return port_; }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// An HTTP proxy that reads the traffic: it answers a plain request with the check page and
// leads any CONNECT tunnel to a TLS server of its own, whose certificate nobody trusts.
class InterceptingProxy
{
public:
    // Binds to port 0, so the kernel picks a free one, and reads the choice back with getsockname.
    // `interceptor` is the port of the TLS server that tunnels are led to; it must accept
    // connections by the time a CONNECT comes in.
    explicit InterceptingProxy(std::uint16_t interceptor) : interceptor_(interceptor)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 8);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last: the thread uses the listening socket from its first line on, so that must
        // be ready before.
        thread_ = std::thread([this] { Serve(); });
    }
    ~InterceptingProxy()
    {
        // The order matters. The flag ends both loops, which look at it at least every 50 ms while
        // idle. The socket is closed after the join, since Serve() would otherwise poll a
        // descriptor that is closed or already reused.
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::uint16_t port() const { return port_; }

private:
    // One connection at a time is all the tests need.
    void Serve()
    {
        while (!stop_) {
            // Waits with a time limit instead of blocking in accept, so that the stop flag is seen
            // even when nobody connects.
            pollfd ready{listen_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string head;
            char buffer[4096];
            // The head may come in several pieces, so the blank line is searched for in everything
            // received so far. A client that hangs up early ends the loop with a partial head.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, std::size_t(got));
            }
            // Plain requests get the page that the check expects, so this proxy passes as working.
            // Only the question over HTTPS shows what it does with tunnels.
            if (!head.starts_with("CONNECT ")) {
                const std::string page = HttpReply(200, "OK", "Proxy list");
                ::send(client, page.data(), page.size(), MSG_NOSIGNAL);
                ::close(client);
                continue;
            }
            // The host named in the CONNECT line is ignored: each tunnel leads to the interceptor,
            // whatever the client asked for.
            const int server = ConnectLoopback(interceptor_);
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            // The client starts its TLS handshake only after this answer, so it is sent before any
            // byte is relayed. If the interceptor cannot be reached, the connection is closed
            // without an answer.
            if (server >= 0 &&
                ::send(client, established.data(), established.size(), MSG_NOSIGNAL) > 0)
                Relay(client, server);
            if (server >= 0)
                ::close(server);
            ::close(client);
        }
    }
    // Passes bytes both ways unchanged, so the TLS session is between the client and the
    // interceptor, and the client sees the interceptor's certificate. It returns when one side
    // closes or fails; Serve() then closes both sockets.
    void Relay(int a, int b)
    {
        char buffer[16384];
        while (!stop_) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // Any event counts, not just readable data: a hang-up or an error makes the recv
                // below return 0 or -1, and that ends the relay.
                if (fds[i].revents == 0)
                    continue;
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // 1 - i is the opposite side: what arrives from 0 goes to 1 and the other way
                // round.
                if (got <= 0 || ::send(fds[1 - i].fd, buffer, std::size_t(got), MSG_NOSIGNAL) <= 0)
                    return;
            }
        }
    }

    std::uint16_t interceptor_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    // Atomic, since the destructor sets it on the test thread while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class HttpsPeer
{
    TinyproxyAllowingConnect,
    TinyproxyRefusingConnect, // ConnectPort allows none but port 1
    Intercepting,
    Socks5, // microsocks: no HTTPS question for SOCKS entries
};

struct HttpsCase
{
    const char* name;
    HttpsPeer peer;
    std::u16string_view https;
};

// Rows two and three keep two failures apart: a proxy that refuses the tunnel, and one that opens
// it but presents a certificate that does not verify. The dash stands for a question that was not
// asked.
const HttpsCase kHttpsCases[] = {
    {"TinyproxyAllowingConnect", HttpsPeer::TinyproxyAllowingConnect, u"支持"},
    {"TinyproxyRefusingConnect", HttpsPeer::TinyproxyRefusingConnect, u"不支持（CONNECT 被拒绝）"},
    {"InterceptingProxy", HttpsPeer::Intercepting, u"不支持（证书无效）"},
    {"Socks5Entry", HttpsPeer::Socks5, u"—"},
};

void PrintTo(const HttpsCase& c, std::ostream* out)
{
    *out << c.name;
}

class HttpsTable : public testing::TestWithParam<HttpsCase>
{
protected:
    // Runs once before the first row. An empty certs_ is the sign of failure for the tests, since
    // this function has no way of its own to skip them.
    static void SetUpTestSuite()
    {
        // A writable array and not a pointer to a literal, because mkdtemp writes the name it
        // chose over the X characters.
        char pattern[] = "/tmp/quillbox-check-certs-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        certs_ = pattern;
        const std::string command = "bash '" QUILLBOX_MAKE_TEST_CERTS "' '" + certs_ + "'";
        if (std::system(command.c_str()) != 0)
            certs_.clear();
    }
    static void TearDownTestSuite()
    {
        // Without a folder there is nothing to remove, so no command is built from an empty path.
        if (!certs_.empty())
            std::system(("rm -rf '" + certs_ + "'").c_str());
    }
    // Static because GoogleTest builds a new fixture object for each row, while the certificates
    // are shared by all of them.
    static std::string certs_;
};

std::string HttpsTable::certs_;

TEST_P(HttpsTable, AsksEachWorkingHttpProxyForATunnelWithAVerifiedCertificate)
{
    const HttpsCase& c = GetParam();
    ASSERT_FALSE(certs_.empty()) << "the test certificates could not be made";
    // Both TLS servers run in each row. The first is the genuine site; the second is used only by
    // the intercepting proxy.
    TlsSite site(certs_, "good");
    TlsSite interceptor(certs_, "untrusted");
    ASSERT_TRUE(site.WaitListening() && interceptor.WaitListening()) << "openssl s_server";

    std::string whyNot;
    std::unique_ptr<ProxyServer> server;
    std::unique_ptr<InterceptingProxy> intercepting;
    ProxyEntry entry;
    ProxyProtocol protocol = ProxyProtocol::Http;
    switch (c.peer) {
    case HttpsPeer::TinyproxyAllowingConnect:
        // Started here and not through RealServer, because the rows need differently configured
        // servers and a shared one has a single configuration.
        server = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
        break;
    case HttpsPeer::TinyproxyRefusingConnect:
        server = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "ConnectPort 1\n");
        break;
    case HttpsPeer::Intercepting:
        intercepting = std::make_unique<InterceptingProxy>(interceptor.port());
        entry = Loopback(intercepting->port());
        break;
    case HttpsPeer::Socks5:
        server = ProxyServer::Start(ProxyServerKind::Microsocks, whyNot);
        protocol = ProxyProtocol::Socks5;
        break;
    }
    // Reached for the rows with a real server. The intercepting row has filled in its entry
    // already and needs no installed proxy, so it cannot be skipped.
    if (!intercepting) {
        if (!server)
            GTEST_SKIP() << "the proxy server cannot run here: " << whyNot;
        entry = Loopback(server->port());
    }

    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "Proxy list"));
    CheckOptions options = Expecting("Proxy list");
    // The check fetches a file that is known to be in the folder the site serves.
    options.httpsUrl = site.Url("/ca.pem");
    // Makes the check trust the authority made for this test. The certificate "good" verifies
    // against it and "untrusted" does not, which is the difference between the first and the third
    // row.
    options.testCaFile = certs_ + "/ca.pem";
    Collector collector;
    ProxyChecker checker(target.Url("/"), CheckLimits{3000ms, 5000ms, 64}, options);
    checker.Start(protocol, {entry}, collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    ASSERT_EQ(collector.Results().size(), 1u);
    const CheckResult result = collector.Results()[0];
    EXPECT_EQ(HttpsText(result), c.https);
    // Without HTTPS a working HTTP proxy still works.
    EXPECT_EQ(ReasonText(result), u"");
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsTable, testing::ValuesIn(kHttpsCases),
                         [](const auto& param) { return std::string(param.param.name); });

// --- The judge: real proxies whose requests leave from 127.0.0.2, a judge on 127.0.0.3. ---

enum class JudgeState
{
    // The state decides which address the options get. A judge server is started in either case,
    // but in the Down row it must stay unasked.
    Up,
    Down, // a port with nothing listening
};

struct JudgeCase
{
    const char* name;
    ProxyServerKind server;
    ProxyProtocol protocol;
    // Handed to the proxy server's configuration as it is, so each line needs its line break.
    // Empty means the server's usual settings.
    const char* extraConfig;
    JudgeShape shape;
    JudgeState judge;
    std::u16string_view anonymity;
};

// The grade follows from what the judge gets to see. A proxy that passes on the client's address
// is transparent, one that only announces itself with a Via header is anonymous, and one that
// leaves no trace is highly anonymous. SOCKS servers do not touch the HTTP headers, so they get
// the top grade. Two shapes of answer must lead to the same grades.
const JudgeCase kJudgeCases[] = {
    {"TinyproxyNamingTheClient", ProxyServerKind::Tinyproxy, ProxyProtocol::Http,
     "XTinyproxy Yes\n", JudgeShape::HttpbinJson, JudgeState::Up, u"透明"},
    {"TinyproxyWithVia", ProxyServerKind::Tinyproxy, ProxyProtocol::Http, "DisableViaHeader No\n",
     JudgeShape::HttpbinJson, JudgeState::Up, u"普匿"},
    {"TinyproxyWithoutVia", ProxyServerKind::Tinyproxy, ProxyProtocol::Http,
     "DisableViaHeader Yes\n", JudgeShape::HttpbinJson, JudgeState::Up, u"高匿"},
    {"TinyproxyNamingTheClientToALinesJudge", ProxyServerKind::Tinyproxy, ProxyProtocol::Http,
     "XTinyproxy Yes\n", JudgeShape::CgiLines, JudgeState::Up, u"透明"},
    {"TinyproxyWithViaToALinesJudge", ProxyServerKind::Tinyproxy, ProxyProtocol::Http,
     "DisableViaHeader No\n", JudgeShape::CgiLines, JudgeState::Up, u"普匿"},
    {"DantedSocks4", ProxyServerKind::Danted, ProxyProtocol::Socks4, "", JudgeShape::HttpbinJson,
     JudgeState::Up, u"高匿"},
    {"DantedSocks5", ProxyServerKind::Danted, ProxyProtocol::Socks5, "", JudgeShape::CgiLines,
     JudgeState::Up, u"高匿"},
    {"Microsocks", ProxyServerKind::Microsocks, ProxyProtocol::Socks5, "", JudgeShape::HttpbinJson,
     JudgeState::Up, u"高匿"},
    {"JudgeDown", ProxyServerKind::Tinyproxy, ProxyProtocol::Http, "", JudgeShape::HttpbinJson,
     JudgeState::Down, u"未知"},
};

void PrintTo(const JudgeCase& c, std::ostream* out)
{
    *out << c.name;
}

class JudgeTable : public testing::TestWithParam<JudgeCase>
{
};

TEST_P(JudgeTable, AsksTheJudgeDirectlyOnceAndThroughEachWorkingProxy)
{
    const JudgeCase& c = GetParam();
    std::string whyNot;
    const std::unique_ptr<ProxyServer> server =
        ProxyServer::Start(c.server, whyNot, c.extraConfig, "127.0.0.2");
    if (!server)
        GTEST_SKIP() << "the proxy server cannot run here: " << whyNot;
    JudgeServer judge(c.shape);
    ASSERT_TRUE(judge.Listening());
    // Holds its port for the whole test, so in the Down row nothing else can start listening
    // there.
    const RefusingPort down;

    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "Proxy list"));
    // Becomes the second entry, which cannot work. It shows that a failed proxy is left out of the
    // judging.
    RefusingPort dead;
    CheckOptions options = Expecting("Proxy list");
    options.judgeUrl = c.judge == JudgeState::Up
                           ? judge.Url()
                           : "http://127.0.0.1:" + std::to_string(down.port()) + "/get";
    Collector collector;
    ProxyChecker checker(target.Url("/"), CheckLimits{3000ms, 5000ms, 64}, options);
    checker.Start(c.protocol, {Loopback(server->port()), Loopback(dead.port())},
                  collector.OnResult(), collector.OnFinished());
    ASSERT_TRUE(collector.WaitFinished());
    std::vector<CheckResult> results = collector.Results();
    ASSERT_EQ(results.size(), 2u);
    // Results come in the order of finishing, and the dead entry may well be first. After sorting,
    // position 0 is the real proxy and position 1 the dead one.
    std::sort(results.begin(), results.end(),
              [](const CheckResult& a, const CheckResult& b) { return a.index < b.index; });
    // The judge never makes a working proxy fail.
    EXPECT_EQ(StateText(results[0]), u"可用");
    EXPECT_EQ(AnonymityText(results[0].anonymity), c.anonymity);
    EXPECT_EQ(results[0].exitAddress, c.judge == JudgeState::Up ? "127.0.0.2" : "");
    // A proxy that does not work is not judged.
    EXPECT_EQ(results[1].anonymity, Anonymity::NotJudged);
    // Once directly, once through the working proxy.
    EXPECT_EQ(judge.Answered(), c.judge == JudgeState::Up ? 2u : 0u);
    // The direct answer names the user, and the check's end says so; the country is the
    // module's to look up.
    EXPECT_EQ(collector.End().ownAddress, c.judge == JudgeState::Up ? "127.0.0.1" : "");
    EXPECT_EQ(collector.End().ownCountry, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgeTable, testing::ValuesIn(kJudgeCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
