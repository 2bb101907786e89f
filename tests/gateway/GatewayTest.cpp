// The built gateway with real clients (the curl tool, raw sockets) and real upstreams on
// loopback: Debian's tinyproxy, danted and microsocks, and scripted servers where an upstream has
// to misbehave or be counted.
#include "GatewayUnderTest.h"
#include "NetworkProtocol.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The deadlines the gateway runs with here: short, so that the cases that wait for one end soon.
constexpr const char* kClientMs = "1000";
constexpr const char* kUpstreamMs = "1000";
// How long a tunnel may carry nothing before the gateway closes it. The slow transfer in
// BadClientsCostOnlyTheirOwnConnection pauses 150 ms between pieces, so it stays well inside this;
// a shorter value has to leave that room.
constexpr const char* kIdleMs = "1500";

// A raw client of the gateway.
class RawClient
{
public:
    // Connects with a blocking socket and keeps the outcome in connected_ instead of failing the
    // test. After a failed connect Send and the two readers still return, so a test that depends
    // on the connection checks connected() or the result of Send.
    explicit RawClient(std::uint16_t port)
    {
        // Close-on-exec keeps the descriptor out of the curl and proxy processes the tests start.
        // A copy held by one of them would keep the connection open after this object closed its
        // own.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    // The object owns fd_; a copy would close the same descriptor a second time, perhaps after the
    // number had gone to another socket.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Ends the sending direction only: the gateway reads an end of stream, while answers can still
    // be read here.
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
    // True only when one call took all of the bytes. The socket blocks, so a large send waits
    // until the gateway has read enough of it.
    bool Send(std::string_view bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE
        // would end the whole test program, and several tests write to connections the gateway may
        // already have closed.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until the gateway closes (true) or within has passed (false).
    bool ReadUntilClosed(std::string& got, std::chrono::milliseconds within)
    {
        // The deadline is fixed once, so bytes that keep trickling in cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd readable{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check at the top of the
            // loop decides whether time is up.
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return true; // an end or a reset: closed either way
            // Bytes are added to what got already holds, so a caller that reuses the string clears
            // it first if it wants only the new ones.
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads until got holds count bytes (true), or the gateway closes or within passes (false).
    bool ReadAtLeast(std::string& got, std::size_t count, std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        // When got already holds count bytes this returns true without touching the socket.
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            // The time left is tested before it reaches poll, because a negative timeout would
            // make poll wait without end.
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            // Asks for no more than is missing, so whatever follows the first count bytes stays in
            // the socket for a later read. For the 39-byte CONNECT answer, 30 bytes already in got
            // leave a request for 9.
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), 0);
            if (n <= 0)
                return false;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Builds binary messages from numbers. Zero bytes are kept, which a plain C string would end at,
// and each int is cut to its low eight bits. A port goes in as two values, high byte first: 8080
// gives 8080 >> 8 = 31 and 8080 & 0xFF = 144.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// GoogleTest makes a new fixture object for each test, so every test starts its own gateway, and
// no pool or resting upstream carries over from the one before.
class GatewayTest : public ::testing::Test
{
protected:
    // The gateway takes its deadlines from the environment it is started with, so they have to be
    // set before StartGateway. Changing them afterwards affects only gateways started later, which
    // SilentClientsNeverKeepOutOneThatSpeaks makes use of.
    static void SetUpTestSuite()
    {
        ::setenv("QUILLBOX_GATEWAY_TEST_CLIENT_MS", kClientMs, 1);
        ::setenv("QUILLBOX_GATEWAY_TEST_UPSTREAM_MS", kUpstreamMs, 1);
        ::setenv("QUILLBOX_GATEWAY_TEST_IDLE_MS", kIdleMs, 1);
    }

    // Starts the gateway on a free port with strategy (0 fastest, 1 rotate).
    void StartGateway(int strategy = 0)
    {
        std::string why;
        gateway_ = GatewayUnderTest::StartListening(strategy, why);
        ASSERT_TRUE(gateway_) << why;
    }

    // Null after a failure, which the caller checks with ASSERT_TRUE to end its test. The failure
    // is recorded with ADD_FAILURE because the ASSERT macros work only in functions that return
    // void.
    std::unique_ptr<ProxyServer> StartServer(ProxyServerKind kind, const std::string& config = {})
    {
        std::string why;
        auto server = ProxyServer::Start(kind, why, config);
        if (!server)
            ADD_FAILURE() << ProgramOf(kind) << ": " << why;
        return server;
    }

    // Hands the pool over and checks the status that answers it. expectedSize may be less than
    // pool.size(), as the gateway leaves itself out: three entries with two of them its own port
    // count as 1. An upstream dropped by the new pool is not listed in left.
    void SetPool(const std::vector<GatewayUpstream>& pool, std::uint64_t expectedSize)
    {
        const auto status = gateway_->SetPool(pool);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->poolSize, expectedSize);
        EXPECT_TRUE(status->left.empty());
    }

    std::string Http() const { return gateway_->ProxyUrl("http"); }
    // With the socks5h scheme curl hands the host name to the proxy instead of resolving it, so
    // the gateway sees the name itself.
    std::string Socks5h() const { return gateway_->ProxyUrl("socks5h"); }

    std::unique_ptr<GatewayUnderTest> gateway_;
};

// --- every kind of client through every kind of upstream ---

struct ClientKind
{
    const char* name;
    const char* scheme;
    bool tunnel; // curl --proxytunnel
};

// The server program and the protocol spoken to it are separate fields because danted serves both
// SOCKS4 and SOCKS5 and so appears twice in the table.
struct UpstreamKind
{
    const char* name;
    ProxyServerKind server;
    ProxyProtocol protocol;
};

constexpr ClientKind kClients[] = {
    {"HttpPlain", "http", false}, {"HttpConnect", "http", true}, {"Socks5h", "socks5h", false}};
constexpr UpstreamKind kUpstreams[] = {
    {"Tinyproxy", ProxyServerKind::Tinyproxy, ProxyProtocol::Http},
    {"DantedSocks4", ProxyServerKind::Danted, ProxyProtocol::Socks4},
    {"DantedSocks5", ProxyServerKind::Danted, ProxyProtocol::Socks5},
    {"Microsocks", ProxyServerKind::Microsocks, ProxyProtocol::Socks5},
};

// GoogleTest finds PrintTo through the argument's namespace and uses it to show a parameter in its
// output. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ClientKind& kind, std::ostream* out)
{
    *out << kind.name;
}

void PrintTo(const UpstreamKind& kind, std::ostream* out)
{
    *out << kind.name;
}

class GatewayPathTest : public GatewayTest,
                        public ::testing::WithParamInterface<std::tuple<ClientKind, UpstreamKind>>
{
};

// The target must see the same request whichever way it came, so one body serves all pairs of
// client and upstream.
TEST_P(GatewayPathTest, CarriesARequestToTheTarget)
{
    const auto [client, upstream] = GetParam();
    StartGateway();
    const auto server = StartServer(upstream.server);
    ASSERT_TRUE(server);
    SetPool({{upstream.protocol, "127.0.0.1", server->port()}}, 1);

    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "through the gateway"));
    std::vector<std::string> args = {"-x", gateway_->ProxyUrl(client.scheme)};
    if (client.tunnel)
        args.push_back("--proxytunnel");
    args.push_back(target.Url("/path?x=1"));
    const CurlResult result = Curl(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "through the gateway");
    target.Stop();
    ASSERT_EQ(target.Requests().size(), 1u);
    EXPECT_EQ(target.Requests()[0].rfind("GET /path?x=1 HTTP/1.1\r\n", 0), 0u)
        << target.Requests()[0];
    // scheme is a const char*, so one side is made a std::string; comparing two pointers would
    // compare addresses. Only the plain request is checked for this header, because inside a
    // tunnel curl's own head arrives unchanged.
    if (!client.tunnel && client.scheme == std::string("http")) {
        EXPECT_NE(target.Requests()[0].find("Connection: close\r\n"), std::string::npos);
    }
}

// Three clients times four upstreams make twelve tests, named like HttpPlainViaTinyproxy. The
// names must be unique and made of letters, digits and underscores, so a new row in either table
// needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Table, GatewayPathTest,
                         ::testing::Combine(::testing::ValuesIn(kClients),
                                            ::testing::ValuesIn(kUpstreams)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "Via" +
                                    std::get<1>(test.param).name;
                         });

// A plain SOCKS4 request has room for an IPv4 address but not for a name. curl passes "localhost"
// on unresolved, so the gateway has to turn it into an address before it can ask danted for the
// connection.
TEST_F(GatewayTest, ResolvesAHostNameItselfForASocks4Upstream)
{
    StartGateway();
    const auto danted = StartServer(ProxyServerKind::Danted);
    ASSERT_TRUE(danted);
    SetPool({{ProxyProtocol::Socks4, "127.0.0.1", danted->port()}}, 1);
    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "by name"));
    const CurlResult result =
        Curl({"-x", Socks5h(), "http://localhost:" + std::to_string(target.port()) + "/"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "by name");
}

// The client does not wait for the method choice or the connect reply. Bytes that arrive together
// with the greeting must be kept and handed to the next stage, or the request to the target would
// be lost.
TEST_F(GatewayTest, ASocks5ClientMaySendAheadOfTheReplies)
{
    StartGateway();
    const auto server = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(server);
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", server->port()}}, 1);
    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "early"));
    // Greeting, request and the request to the target in one go.
    RawClient raw(gateway_->port());
    const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    // First the greeting: version 5, one method offered, method 0 (no login). Then the request:
    // version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), four address bytes and
    // the port, high byte first.
    ASSERT_TRUE(raw.Send(
        Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, target.port() >> 8, target.port() & 0xFF}) +
        request));
    std::string answer;
    EXPECT_TRUE(raw.ReadUntilClosed(answer, 5s));
    // The replies come in order and once each: 5, 0 accepts the method, the next ten bytes report
    // success with an all-zero address and port, and the target's answer follows directly.
    EXPECT_EQ(answer, Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + HttpReply(200, "OK", "early"));
    target.Stop();
    ASSERT_EQ(target.Requests().size(), 1u);
    // An exact match: no SOCKS byte may leak into the stream and no header may be changed on this
    // path.
    EXPECT_EQ(target.Requests()[0], request);
}

// --- the order of upstreams, and what reaches an HTTP upstream ---

class GatewayStrategyTest : public GatewayTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(GatewayStrategyTest, SpreadsOrKeepsConnectionsAsTheStrategySays)
{
    const int strategy = GetParam();
    StartGateway(strategy);
    ScriptedHttpServer fast; // two HTTP upstreams that answer every request themselves
    ScriptedHttpServer slow;
    for (int i = 0; i < 4; ++i) {
        fast.Enqueue(HttpReply(200, "OK", "fast"));
        slow.Enqueue(HttpReply(200, "OK", "slow"));
    }
    // The slower upstream is listed first on purpose of the check: taking upstreams in list order
    // would begin with "slow" and fail under both strategies, since even rotation starts with the
    // one at 20 ms.
    SetPool({{ProxyProtocol::Http, "127.0.0.1", slow.port(), "user", "pass", 300},
             {ProxyProtocol::Http, "127.0.0.1", fast.port(), "", "", 20}},
            2);
    std::string answers;
    for (int i = 0; i < 4; ++i)
        answers += Curl({"-x", Http(), "-U", "client:secret", "http://example.test/a"}).out + " ";
    fast.Stop();
    slow.Stop();
    if (strategy == 0) {
        EXPECT_EQ(answers, "fast fast fast fast ");
    } else {
        EXPECT_EQ(answers, "fast slow fast slow ");
    }
    // The head goes on as it came, with the upstream's own credentials instead of the client's.
    for (const std::string& request : slow.Requests()) {
        // Under strategy 0 the slow upstream receives nothing, so this loop has requests to check
        // only when rotating, where it gets two of the four.
        EXPECT_EQ(request.rfind("GET http://example.test/a HTTP/1.1\r\n", 0), 0u) << request;
        // The user and password given for this upstream in the pool, in the Base64 form that Basic
        // authentication sends.
        EXPECT_NE(request.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
        EXPECT_EQ(request.find("Y2xpZW50OnNlY3JldA=="), std::string::npos) << request;
        // curl adds this header for an HTTP proxy. It concerns only the hop between curl and the
        // gateway, so it must not travel further.
        EXPECT_EQ(request.find("Proxy-Connection"), std::string::npos) << request;
        EXPECT_NE(request.find("Connection: close\r\n"), std::string::npos) << request;
    }
    // This upstream has no credentials of its own. The client's header must still be removed, not
    // passed along for want of a replacement.
    for (const std::string& request : fast.Requests())
        EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << request;
}

INSTANTIATE_TEST_SUITE_P(Strategies, GatewayStrategyTest, ::testing::Values(0, 1),
                         [](const auto& test) {
                             return std::string(test.param == 0 ? "Fastest" : "Rotate");
                         });

// The fastest upstream failed the HTTPS check: a CONNECT or a SOCKS client never goes through it
// (TLS would break there), a plain request does.
TEST_F(GatewayTest, TunnelsSkipAnUpstreamWhoseHttpsFailedEvenWhenItIsTheFastest)
{
    StartGateway();
    ScriptedHttpServer noHttps; // answers a plain request itself, and counts every connection
    noHttps.Enqueue(HttpReply(200, "OK", "from the fastest"));
    const auto tinyproxy = StartServer(ProxyServerKind::Tinyproxy);
    ASSERT_TRUE(tinyproxy);
    SetPool(
        {{ProxyProtocol::Http, "127.0.0.1", noHttps.port(), "", "", 10, GatewayHttps::NotSupported},
         {ProxyProtocol::Http, "127.0.0.1", tinyproxy->port(), "", "", 500,
          GatewayHttps::Supported}},
        2);
    ScriptedHttpServer target;
    for (int i = 0; i < 2; ++i)
        target.Enqueue(HttpReply(200, "OK", "through the tunnel"));
    EXPECT_EQ(Curl({"-x", Http(), "--proxytunnel", target.Url()}).out, "through the tunnel");
    EXPECT_EQ(Curl({"-x", Socks5h(), target.Url()}).out, "through the tunnel");
    // Zero connections shows that the upstream was passed over from the start. Had it been tried
    // and then given up, the answers above would look the same.
    EXPECT_EQ(noHttps.ConnectionCount(), 0u);

    // The scripted upstream answers this itself, so example.test is never looked up or contacted.
    EXPECT_EQ(Curl({"-x", Http(), "http://example.test/page"}).out, "from the fastest");
    noHttps.Stop();
    ASSERT_EQ(noHttps.Requests().size(), 1u);
    EXPECT_EQ(noHttps.Requests()[0].rfind("GET http://example.test/page HTTP/1.1\r\n", 0), 0u)
        << noHttps.Requests()[0];
}

// --- failover ---

TEST_F(GatewayTest, TheNextConnectionGoesThroughAnotherWhenTheUpstreamInUseDies)
{
    StartGateway();
    auto first = StartServer(ProxyServerKind::Microsocks);
    const auto second = StartServer(ProxyServerKind::Tinyproxy);
    ASSERT_TRUE(first && second);
    // Kept now because the server object is gone by the time the status is compared.
    const std::uint16_t firstPort = first->port();
    // Latency 10 against 50 puts the microsocks upstream in use first, so it is the one whose
    // death matters.
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", firstPort, "", "", 10},
             {ProxyProtocol::Http, "127.0.0.1", second->port(), "", "", 50}},
            2);
    ScriptedHttpServer target;
    // One answer for the request before the upstream dies and three for those after it.
    for (int i = 0; i < 4; ++i)
        target.Enqueue(HttpReply(200, "OK", "answer"));
    EXPECT_EQ(Curl({"-x", Socks5h(), target.Url()}).out, "answer");
    first.reset(); // the fastest upstream, in use so far, dies

    // The first connection fails on it and goes on to the other; it rests, so the next ones go
    // straight to the other. It stays in the pool, resting, until a probe passes.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Curl({"-x", Socks5h(), target.Url()}).out, "answer") << i;
    // This report comes unasked. SetPool has already taken the status that answered it, so the
    // next one is about the upstream that went to rest.
    const auto status = gateway_->NextStatus(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->poolSize, 2u);
    EXPECT_TRUE(status->left.empty());
    ASSERT_EQ(status->resting.size(), 1u);
    EXPECT_EQ(status->resting[0].protocol, ProxyProtocol::Socks5);
    EXPECT_EQ(status->resting[0].host, "127.0.0.1");
    EXPECT_EQ(status->resting[0].port, firstPort);
}

TEST_F(GatewayTest, SilentAndGarbledUpstreamsAreSkippedWithinTheConnection)
{
    StartGateway();
    // It accepts connections and says nothing, so the gateway gives it up only when the upstream
    // deadline of 1000 ms ends. That delay falls on the first of the three requests.
    SilentPort silent;
    ScriptedHttpServer garbled; // answers a SOCKS5 greeting with HTTP
    for (int i = 0; i < 3; ++i) {
        ScriptedReply reply{HttpReply(400, "Bad Request", "")};
        // A SOCKS5 greeting never adds up to an HTTP request. If the server waited for one it
        // would stay silent and behave like the port above, not like an upstream that talks
        // nonsense.
        reply.waitForRequest = false;
        garbled.Enqueue(reply);
    }
    const auto working = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(working);
    // Latencies 1, 2 and 3 fix the order of trial under the fastest strategy, so the first
    // connection meets both bad upstreams before the working one.
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", silent.port(), "", "", 1},
             {ProxyProtocol::Socks5, "127.0.0.1", garbled.port(), "", "", 2},
             {ProxyProtocol::Socks5, "127.0.0.1", working->port(), "", "", 3}},
            3);
    ScriptedHttpServer target;
    for (int i = 0; i < 3; ++i)
        target.Enqueue(HttpReply(200, "OK", "made it"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Curl({"-x", Http(), "--proxytunnel", target.Url()}).out, "made it") << i;
    // Both went to rest on the first connection: the other two went straight to the third.
    EXPECT_EQ(garbled.ConnectionCount(), 1u);
    const auto status = gateway_->NextStatus(5s);
    ASSERT_TRUE(status);
    std::vector<std::uint16_t> resting;
    for (const GatewayLeft& upstream : status->resting)
        resting.push_back(upstream.port);
    // Both lists are sorted because the ports are picked by the system and the order within the
    // report is not part of what is tested.
    std::sort(resting.begin(), resting.end());
    std::vector<std::uint16_t> expected = {silent.port(), garbled.port()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(resting, expected);
}

// While no upstream is in service the gateway says so, and reaches nothing itself.
TEST_F(GatewayTest, AnEmptyPoolIsAnsweredWith503AndNeverGoesDirect)
{
    StartGateway();
    ScriptedHttpServer target;
    // Shared by both cases below, since a client must get the same refusal whether the pool has no
    // upstreams or has only resting ones.
    const auto expectRefused = [&] {
        const CurlResult plain = Curl({"-x", Http(), "-i", target.Url()});
        EXPECT_EQ(plain.out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << plain.out;
        EXPECT_NE(plain.out.find("\r\nRetry-After: 30\r\n"), std::string::npos) << plain.out;
        EXPECT_NE(plain.out.find("上游代理池为空"), std::string::npos) << plain.out;
        // curl names a SOCKS failure 97 (CURLE_PROXY).
        EXPECT_EQ(Curl({"-x", Socks5h(), target.Url()}).exitCode, 97);
        RawClient raw(gateway_->port());
        ASSERT_TRUE(raw.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})));
        std::string reply;
        EXPECT_TRUE(raw.ReadUntilClosed(reply, 5s));
        // The greeting is still accepted with 5, 0, and the failure comes in the reply to the
        // request: code 1, a general failure, with a zero address and port.
        EXPECT_EQ(reply, Bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    };
    {
        SCOPED_TRACE("no upstream at all");
        expectRefused();
    }
    {
        SCOPED_TRACE("every upstream resting");
        RefusingPort http;
        RefusingPort socks;
        SetPool({{ProxyProtocol::Http, "127.0.0.1", http.port()},
                 {ProxyProtocol::Socks5, "127.0.0.1", socks.port()}},
                2);
        // The first client finds both refusing, and hears it.
        const CurlResult plain = Curl({"-x", Http(), "-i", target.Url()});
        // 502 here and 503 afterwards: this request had upstreams to try and each failed, while
        // later ones find both resting and have nothing to try.
        EXPECT_EQ(plain.out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << plain.out;
        EXPECT_NE(plain.out.find("text/plain; charset=utf-8"), std::string::npos);
        EXPECT_NE(plain.out.find("没有可用的上游代理"), std::string::npos) << plain.out;
        expectRefused();
    }
    // Checked after both cases. The target was listening all along, so any attempt by the gateway
    // to reach it directly would have been counted.
    EXPECT_EQ(target.ConnectionCount(), 0u);
}

// --- credentials and dead targets ---

class GatewayUpstreamTest : public GatewayTest, public ::testing::WithParamInterface<UpstreamKind>
{
};

TEST_P(GatewayUpstreamTest, ADeadTargetIsNotHeldAgainstTheUpstream)
{
    const UpstreamKind kind = GetParam();
    StartGateway();
    const auto server = StartServer(kind.server);
    ASSERT_TRUE(server);
    SetPool({{kind.protocol, "127.0.0.1", server->port()}}, 1);
    RefusingPort dead;
    const std::string deadUrl = "http://127.0.0.1:" + std::to_string(dead.port()) + "/";
    // Four rounds of two requests give eight failures in a row, so an upstream that was put to
    // rest after a few failed targets would show up too.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Curl({"-x", Socks5h(), deadUrl}).exitCode, 97);
        // Ours is a 502; an HTTP upstream that gets the request as it is answers it itself.
        const CurlResult plain = Curl({"-x", Http(), "-i", deadUrl});
        // The prefix accepts any status from 500 to 509, because the answer comes from the gateway
        // for a SOCKS upstream and from tinyproxy itself for an HTTP one.
        EXPECT_EQ(plain.out.rfind("HTTP/1.1 50", 0), 0u) << plain.out;
    }
    // An upstream going to rest sends a status unasked, as the failover tests rely on. None within
    // 300 ms means the refusals were put down to the target.
    EXPECT_FALSE(gateway_->NextStatus(300ms)) << "the upstream was reported as gone";
    ScriptedHttpServer target;
    target.Enqueue(HttpReply(200, "OK", "still here"));
    EXPECT_EQ(Curl({"-x", Socks5h(), target.Url()}).out, "still here");
}

INSTANTIATE_TEST_SUITE_P(Upstreams, GatewayUpstreamTest, ::testing::ValuesIn(kUpstreams),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(GatewayTest, ARefusedSocks5TargetIsReportedAsTheUpstreamSaidIt)
{
    StartGateway();
    const auto server = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(server);
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", server->port()}}, 1);
    RefusingPort dead;
    RawClient raw(gateway_->port());
    ASSERT_TRUE(
        raw.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, dead.port() >> 8, dead.port() & 0xFF})));
    std::string reply;
    EXPECT_TRUE(raw.ReadUntilClosed(reply, 5s));
    // The 0x05 after the second 5 is SOCKS5's "connection refused", as microsocks reported it. A
    // gateway that made up its own reply would more likely send the general code 1.
    EXPECT_EQ(reply, Bytes({5, 0, 5, 0x05, 0, 1, 0, 0, 0, 0, 0, 0}));
}

struct CredentialCase
{
    const char* name;
    ProxyServerKind server;
    ProxyProtocol protocol;
    const char* config; // the server asks for user "quill", password "s3cret"
};

void PrintTo(const CredentialCase& c, std::ostream* out)
{
    *out << c.name;
}

class GatewayCredentialTest : public GatewayTest,
                              public ::testing::WithParamInterface<CredentialCase>
{
};

TEST_P(GatewayCredentialTest, LogsInWithTheUpstreamsCredentials)
{
    const CredentialCase c = GetParam();
    StartGateway();
    const auto server = StartServer(c.server, c.config);
    ASSERT_TRUE(server);
    ScriptedHttpServer target;
    // A single answer is enough because only the login with the right password may reach the
    // target.
    target.Enqueue(HttpReply(200, "OK", "logged in"));

    // Wrong credentials: the connection fails, and the upstream rests.
    SetPool({{c.protocol, "127.0.0.1", server->port(), "quill", "wrong"}}, 1);
    // The first request fails at the login and the second finds no upstream in service. To a SOCKS
    // client both end in the same curl code.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Curl({"-x", Socks5h(), target.Url()}).exitCode, 97);
    const auto status = gateway_->NextStatus(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->poolSize, 1u);
    EXPECT_EQ(status->resting.size(), 1u);

    // Other credentials make it another upstream, in service at once.
    SetPool({{c.protocol, "127.0.0.1", server->port(), "quill", "s3cret"}}, 1);
    EXPECT_EQ(Curl({"-x", Http(), "-p", target.Url()}).out, "logged in");
    // Exactly one connection: neither of the attempts with the wrong password got as far as the
    // target.
    EXPECT_EQ(target.ConnectionCount(), 1u);
}

// config is written in each server's own form: a configuration line for tinyproxy, a user:password
// pair for microsocks.
constexpr CredentialCase kCredentialCases[] = {
    {"Tinyproxy", ProxyServerKind::Tinyproxy, ProxyProtocol::Http, "BasicAuth quill s3cret\n"},
    {"Microsocks", ProxyServerKind::Microsocks, ProxyProtocol::Socks5, "quill:s3cret"},
};

INSTANTIATE_TEST_SUITE_P(Upstreams, GatewayCredentialTest, ::testing::ValuesIn(kCredentialCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- the relay ---

TEST_F(GatewayTest, AnEndOnOneSideIsPassedOnAsAHalfCloseAndEveryByteArrives)
{
    StartGateway();
    const auto upstream = StartServer(ProxyServerKind::Danted);
    ASSERT_TRUE(upstream);
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", upstream->port()}}, 1);

    // A target that reads until the client has finished sending, then sends it all back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname below then writes it
    // back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    // The target sends nothing until it has read the end of the stream. A gateway that closed both
    // directions at the client's end, or did not pass that end on, would leave the client without
    // its data.
    auto target = std::async(std::launch::async, [listener] {
        pollfd waiting{listener, POLLIN, 0};
        // Each poll is limited to 10 s so that the thread ends even when the gateway passes
        // nothing on, and target.get() cannot hang.
        if (::poll(&waiting, 1, 10000) != 1)
            return;
        const int fd = ::accept(listener, nullptr, nullptr);
        std::string got;
        char chunk[65536];
        for (pollfd readable{fd, POLLIN, 0}; ::poll(&readable, 1, 10000) == 1;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        // send may take only part of a large buffer, so the loop goes on from the first byte not
        // yet taken.
        for (std::size_t sent = 0; sent < got.size();) {
            const ssize_t n = ::send(fd, got.data() + sent, got.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    // A fixed seed gives the same data in every run, and its lack of any pattern makes lost,
    // repeated or reordered chunks visible.
    std::mt19937 random(7);
    std::string data(3 * 1024 * 1024, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    RawClient raw(gateway_->port());
    const std::uint16_t port = ntohs(address.sin_port);
    // All 3 MiB follow the head without waiting for the 200, so the gateway must keep what it read
    // beyond the blank line. Sending everything before reading works only because the target holds
    // its answer back; an immediate echo could fill the buffers both ways and stall.
    ASSERT_TRUE(raw.Send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n" + data));
    raw.ShutdownSend();
    std::string answer;
    EXPECT_TRUE(raw.ReadUntilClosed(answer, 10s));
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(answer.size(), established.size() + data.size());
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both strings of 3 MiB on a
    // mismatch. The size check before it tells a short answer from a changed one.
    EXPECT_TRUE(answer == established + data) << "the bytes came back changed";
    target.get();
    ::close(listener);
}

// --- safety ---

TEST_F(GatewayTest, NeverCarriesAClientBackIntoItself)
{
    StartGateway();
    // A working upstream is in the pool, so the refusals below come from the target's address and
    // not from an empty pool, which would give 503 instead of 403.
    const auto working = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(working);
    // Itself as an upstream is left out of the pool.
    SetPool({{ProxyProtocol::Http, "127.0.0.1", gateway_->port()},
             {ProxyProtocol::Socks5, "localhost", gateway_->port()},
             {ProxyProtocol::Socks5, "127.0.0.1", working->port()}},
            1);
    const std::string port = std::to_string(gateway_->port());
    const CurlResult plain = Curl({"-x", Http(), "-i", "http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(plain.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << plain.out;
    // Names below localhost stand for loopback as well, so comparing with "localhost" alone would
    // not be enough.
    const CurlResult tunnel = Curl({"-x", Http(), "-p", "http://app.localhost:" + port + "/"});
    EXPECT_NE(tunnel.exitCode, 0);
    for (const std::string host : {"localhost", "127.0.0.2", "[::1]"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(Curl({"-x", Socks5h(), "http://" + host + ":" + port + "/"}).exitCode, 97);
    }
    // The SOCKS5 refusal is "not allowed".
    RawClient raw(gateway_->port());
    const std::uint16_t own = gateway_->port();
    ASSERT_TRUE(raw.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, own >> 8, own & 0xFF})));
    std::string reply;
    EXPECT_TRUE(raw.ReadUntilClosed(reply, 5s));
    // Code 2 after the second 5, where an empty pool gives code 1, so the client can tell a
    // refusal by rule from a failure.
    EXPECT_EQ(reply, Bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(GatewayTest, BadClientsCostOnlyTheirOwnConnection)
{
    StartGateway();
    const auto upstream = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(upstream);
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", upstream->port()}}, 1);

    // A transfer that takes a few seconds runs all along.
    ScriptedHttpServer target;
    const std::string body(2 * 1024 * 1024, 'q');
    ScriptedReply slowReply{HttpReply(200, "OK", body)};
    // The 2 MiB body makes 16 pieces of 128 KiB, and with 150 ms between them the transfer takes
    // about 2.4 s. Each pause is far below the idle limit of 1500 ms, so the tunnel itself is not
    // closed meanwhile.
    slowReply.trickleBytes = 128 * 1024;
    slowReply.trickleDelay = 150ms;
    target.Enqueue(slowReply);
    auto transfer = std::async(std::launch::async, [&] {
        return Curl({"-x", Socks5h(), target.Url("/big")});
    });

    struct Case
    {
        const char* name;
        std::vector<std::string> pieces; // sent one by one, 300 ms apart
        std::string answerStart;         // what the gateway says before it closes
    };
    // The truncated SOCKS5 greeting announces two methods and brings one. The "without no-auth"
    // one offers only method 2 and is told 0xFF, no acceptable method; BIND is command 2 and gets
    // reply code 7, command not supported.
    const Case cases[] = {
        {"garbage", {"\x16\x03\x01\x02\xa5\x01\x02\x03\xa1\x03\x03\r\n\r\n"}, "HTTP/1.1 400 "},
        {"truncated SOCKS5", {Bytes({5, 2, 0})}, ""},
        {"truncated head", {"GET http://example.test/ HTTP/1.1\r\nHost: exa"}, ""},
        {"trickle", {"G", "E", "T", " ", "h", "t", "t", "p", ":", "/", "/"}, ""},
        {"huge head",
         {"GET http://example.test/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n"},
         "HTTP/1.1 431 "},
        {"SOCKS5 without no-auth", {Bytes({5, 1, 2})}, Bytes({5, 0xFF})},
        {"SOCKS5 BIND", {Bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80})}, Bytes({5, 0, 5, 7})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(gateway_->port());
        ASSERT_TRUE(raw.connected());
        for (const std::string& piece : c.pieces) {
            // The result is ignored on purpose of the case list: the trickle takes 11 times 300
            // ms, 3.3 s against a client deadline of 1 s, so the gateway may have closed before
            // the last pieces go out.
            raw.Send(piece);
            if (c.pieces.size() > 1)
                std::this_thread::sleep_for(300ms);
        }
        std::string answer;
        EXPECT_TRUE(raw.ReadUntilClosed(answer, 5s)) << "still open";
        // Only the beginning is compared. With an empty answerStart this holds for whatever came,
        // so those cases check just that the connection is closed.
        EXPECT_EQ(answer.substr(0, c.answerStart.size()), c.answerStart);
    }
    // The transfer is collected after the bad clients are done, and its full length shows that
    // none of them disturbed it.
    const CurlResult result = transfer.get();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.size(), body.size());
}

TEST_F(GatewayTest, AnIdleTunnelIsClosed)
{
    StartGateway();
    const auto upstream = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(upstream);
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", upstream->port()}}, 1);
    ScriptedHttpServer target;
    ScriptedReply never{""};
    // Far longer than both the idle limit of 1500 ms and the 10 s allowed below, so the close can
    // only be the gateway's doing.
    never.delay = 60s; // the target says nothing
    target.Enqueue(never);
    RawClient raw(gateway_->port());
    ASSERT_TRUE(
        raw.Send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(raw.ReadUntilClosed(answer, 10s));
    // Nothing may follow the 200: once the tunnel stands, its bytes belong to the target, so the
    // gateway closes without a message of its own.
    EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
}

// When every place is taken, the client that has waited longest without a whole request head
// makes room for a newcomer; clients that spoke are never closed for anyone, so once they hold
// every place a newcomer is closed at once.
TEST_F(GatewayTest, SilentClientsNeverKeepOutOneThatSpeaks)
{
    // Room for 1,024 silent clients, as many speaking ones and one more of our own.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The clients alone take 1024 + 1024 + 1 = 2049 descriptors in this process; 2300 leaves room
    // for the rest.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2300)
        GTEST_SKIP() << "the descriptor limit is too low here";
    if (limit.rlim_cur < 2300) {
        limit.rlim_cur = 2300;
        // A child process inherits the limit, so it is raised before StartGateway for the gateway
        // to have the room too.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Clients that say nothing, and tunnels that carry nothing, are kept for the whole test.
    ::setenv("QUILLBOX_GATEWAY_TEST_CLIENT_MS", "30000", 1);
    ::setenv("QUILLBOX_GATEWAY_TEST_IDLE_MS", "30000", 1);
    // Started between the two pairs of setenv calls: this gateway runs with 30 s, and the tests
    // after it get the short values again.
    StartGateway();
    ::setenv("QUILLBOX_GATEWAY_TEST_CLIENT_MS", kClientMs, 1);
    ::setenv("QUILLBOX_GATEWAY_TEST_IDLE_MS", kIdleMs, 1);
    // The speaking clients' tunnels go to a port that takes them and says nothing.
    ASSERT_TRUE(gateway_->SetDirect("127.0.0.0/8"));
    SilentPort target;
    const std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n";
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Waits for the complete 200 before returning, so the client is known to have its place as a
    // speaking one before the next connects.
    const auto speak = [&](RawClient& client) {
        std::string answer;
        return client.Send(connect) && client.ReadAtLeast(answer, established.size(), 10s) &&
               answer == established;
    };

    std::vector<std::unique_ptr<RawClient>> silent;
    // These fill every place in the order they connect, so front() has waited longest and back()
    // the shortest.
    for (int i = 0; i < 1024; ++i) {
        silent.push_back(std::make_unique<RawClient>(gateway_->port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    std::vector<std::unique_ptr<RawClient>> speaking;
    speaking.push_back(std::make_unique<RawClient>(gateway_->port()));
    ASSERT_TRUE(speak(*speaking.back()));
    // The longest silent made room; the latest is still waiting.
    std::string got;
    EXPECT_TRUE(silent.front()->ReadUntilClosed(got, 10s));
    EXPECT_EQ(got, "");
    // 50 ms without a close counts as still open. Only one newcomer has spoken so far, so only one
    // silent client may have gone.
    EXPECT_FALSE(silent.back()->ReadUntilClosed(got, 50ms)) << "the latest silent client went";

    // One client speaks already, so 1,023 more follow, and each takes the place of one silent
    // client. The last of them displaces silent.back(), the final one to go.
    while (speaking.size() < 1024) {
        speaking.push_back(std::make_unique<RawClient>(gateway_->port()));
        ASSERT_TRUE(speak(*speaking.back())) << speaking.size();
    }
    EXPECT_TRUE(silent.back()->ReadUntilClosed(got, 10s));
    // Every place is a speaking client's now: the next is closed unanswered, and none of them
    // goes for it.
    RawClient oneTooMany(gateway_->port());
    // The result is not checked, since the gateway may close the connection before or while the
    // bytes are sent.
    oneTooMany.Send(connect);
    got.clear();
    EXPECT_TRUE(oneTooMany.ReadUntilClosed(got, 10s));
    EXPECT_EQ(got, "") << "the one too many was answered";
    // The first, a middle and the last speaking client stand for all 1,024; waiting 50 ms on each
    // would add nearly a minute.
    for (const std::size_t i : {std::size_t{0}, std::size_t{511}, std::size_t{1023}})
        EXPECT_FALSE(speaking[i]->ReadUntilClosed(got, 50ms)) << "speaking client " << i;
}

// --- listening ---

TEST_F(GatewayTest, ListensOnLoopbackOnly)
{
    StartGateway();
    const std::string port = std::to_string(gateway_->port());
    auto addresses = ListeningAddresses(gateway_->process().pid());
    std::sort(addresses.begin(), addresses.end());
    const bool hasIpv6 =
        std::find(addresses.begin(), addresses.end(), "[::1]:" + port) != addresses.end();
    std::vector<std::string> expected = {"127.0.0.1:" + port};
    if (hasIpv6)
        expected.push_back("[::1]:" + port);
    // The whole list is compared, so a further socket, or one on a wildcard address, fails the
    // test. expected needs no sorting, as "1" comes before "[".
    EXPECT_EQ(addresses, expected);
}

// A listening socket of our own on address (AF_INET or AF_INET6 loopback); the port it has.
int ListenOn(int family, std::uint16_t& port)
{
    // port goes in and out: 0 asks the system for a free port, and the one really bound is written
    // back at the end. It is left unchanged when -1 is returned.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    }
    // A family the machine does not support ends here too: socket gives -1, bind then fails on it,
    // and the caller receives -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

TEST_F(GatewayTest, APortInUseFailsWithNothingLeftListening)
{
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1 taken" : "::1 taken");
        std::uint16_t port = 0;
        const int taken = ListenOn(family, port);
        if (taken < 0) {
            EXPECT_EQ(family, AF_INET6) << "no loopback port to take";
            continue; // no IPv6 on this machine
        }
        std::string why;
        auto gateway = GatewayUnderTest::Start(why);
        ASSERT_TRUE(gateway) << why;
        std::string failure;
        EXPECT_FALSE(gateway->Listen(port, 0, failure));
        // The message names the port and is the same whichever of the two addresses was taken.
        EXPECT_EQ(failure, "端口 " + std::to_string(port) + " 已被占用");
        EXPECT_TRUE(ListeningAddresses(gateway->process().pid()).empty());
        ::close(taken);
    }
}

TEST_F(GatewayTest, EndsWhenTheProgramHangsUp)
{
    StartGateway();
    // The gateway must not outlive the program that started it, so the loss of the channel alone
    // has to end it, with no frame telling it to.
    gateway_->process().HangUp();
    EXPECT_TRUE(gateway_->process().WaitEnded(3s));
}

TEST_F(GatewayTest, AFrameOutOfStepEndsIt)
{
    // A pool before it was told where to listen.
    std::string why;
    auto gateway = GatewayUnderTest::Start(why);
    ASSERT_TRUE(gateway) << why;
    // No status comes back, because the gateway ends instead of accepting a pool before Listen.
    // Start is used here since StartListening would already have sent that first step.
    EXPECT_FALSE(gateway->SetPool({}));
    EXPECT_TRUE(gateway->process().WaitEnded(3s));
}

TEST_F(GatewayTest, KeepsUpWithAProgramThatReadsItsReportsLate)
{
    StartGateway();
    // More reports than the socket holds wait in the gateway until the program reads them.
    constexpr int kPools = 20000;
    const Frame empty = FrameWriter(FrameType::GatewayPool).U64(0).Take();
    // The frames are sent directly because SetPool would read a status after each one. Nothing is
    // read in this loop, so a gateway that blocked while writing its reports would stop reading,
    // and both sides would wait for each other.
    for (int i = 0; i < kPools; ++i)
        ASSERT_TRUE(SendFrame(gateway_->process().channel(), empty)) << i;
    // One report for each frame, none dropped or merged.
    for (int i = 0; i < kPools; ++i) {
        const auto status = gateway_->NextStatus(5s);
        ASSERT_TRUE(status) << i;
        EXPECT_EQ(status->poolSize, 0u);
    }
    const auto server = StartServer(ProxyServerKind::Microsocks);
    ASSERT_TRUE(server);
    // Expects a pool of 1 from the next status, so a report of an empty pool left over from the
    // loop would fail here.
    SetPool({{ProxyProtocol::Socks5, "127.0.0.1", server->port()}}, 1);
}

} // namespace
