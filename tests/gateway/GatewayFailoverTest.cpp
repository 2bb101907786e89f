// The pool keeping itself useful, with the built gateway and real upstreams on loopback: a stopped
// upstream rests and comes back when its probes pass again, a plain request goes to the next
// upstream when it may, and per-site keeps each site on one upstream. Debian's tinyproxy names
// itself in a Via header of its own name, so each answer tells which upstream carried it.
#include "GatewayUnderTest.h"
#include "JudgeServer.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Short deadlines, so that the cases that wait for one end soon.
constexpr std::chrono::milliseconds kProbeInterval = 300ms;

class GatewayFailoverTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QUILLBOX_GATEWAY_TEST_CLIENT_MS", "2000", 1);
        ::setenv("QUILLBOX_GATEWAY_TEST_UPSTREAM_MS", "1000", 1);
        ::setenv("QUILLBOX_GATEWAY_TEST_ANSWER_MS", "1000", 1);
        ::setenv("QUILLBOX_GATEWAY_TEST_IDLE_MS", "3000", 1);
    }

    // strategy: 0 fastest, 1 rotate, 2 per-site.
    void StartGateway(int strategy = 0)
    {
        std::string why;
        gateway_ = GatewayUnderTest::StartListening(strategy, why);
        ASSERT_TRUE(gateway_) << why;
    }

    // tinyproxy that names itself in its Via header.
    static std::unique_ptr<ProxyServer> Tinyproxy(const std::string& name)
    {
        std::string why;
        auto server = ProxyServer::Start(ProxyServerKind::Tinyproxy, why,
                                         "DisableViaHeader No\nViaProxyName \"" + name + "\"\n");
        if (!server)
            ADD_FAILURE() << "tinyproxy: " << why;
        return server;
    }

    static GatewayUpstream Http(const ProxyServer& server, std::int64_t latencyMs)
    {
        return {ProxyProtocol::Http, "127.0.0.1", server.port(), "", "", latencyMs};
    }

    // The upstream that carried a GET of url, by the Via name in what the target saw ("" when
    // it was not answered).
    std::string CarrierOf(const std::string& url)
    {
        const CurlResult got = Curl({"-x", gateway_->ProxyUrl("http"), "-sS", url});
        for (const char* name : {"alpha", "beta", "gamma"})
            if (got.out.find(std::string("1.1 ") + name + " (tinyproxy") != std::string::npos)
                return name;
        return "";
    }

    // Asks for the gateway's state (a pool handed over again changes nothing and is answered by
    // a status) until it satisfies done.
    template <typename Done>
    bool AwaitState(const std::vector<GatewayUpstream>& pool, Done done,
                    std::chrono::seconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto status = gateway_->SetPool(pool);
            if (status && done(*status))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::unique_ptr<GatewayUnderTest> gateway_;
};

TEST_F(GatewayFailoverTest, AStoppedUpstreamRestsAndComesBackWhenItRunsAgain)
{
    StartGateway(1); // rotate: once back, it has its turns again whatever its latency
    JudgeServer judge;
    ASSERT_TRUE(judge.Listening());
    const auto alpha = Tinyproxy("alpha");
    const auto beta = Tinyproxy("beta");
    ASSERT_TRUE(alpha && beta);
    ASSERT_TRUE(gateway_->SetHealth(judge.Url(), "\"origin\"", kProbeInterval, 1h));
    const std::vector<GatewayUpstream> pool = {Http(*alpha, 10), Http(*beta, 50)};
    ASSERT_TRUE(gateway_->SetPool(pool));
    std::set<std::string> carriers;
    for (int i = 0; i < 2; ++i)
        carriers.insert(CarrierOf(judge.Url()));
    EXPECT_EQ(carriers, (std::set<std::string>{"alpha", "beta"}));

    // Stopped, it takes connections into its backlog and answers nothing, as a dead proxy does.
    // Every request is still answered; the one that met it first went on to beta.
    ASSERT_EQ(::kill(-alpha->pid(), SIGSTOP), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(CarrierOf(judge.Url()), "beta") << i;
    EXPECT_TRUE(AwaitState(
        pool,
        [&](const GatewayStatusReport& status) {
            return status.resting.size() == 1 && status.resting[0].port == alpha->port() &&
                   status.poolSize == 2 && status.left.empty();
        },
        10s));

    ASSERT_EQ(::kill(-alpha->pid(), SIGCONT), 0);
    EXPECT_TRUE(AwaitState(
        pool, [](const GatewayStatusReport& status) { return status.resting.empty(); }, 15s));
    carriers.clear();
    for (int i = 0; i < 2; ++i)
        carriers.insert(CarrierOf(judge.Url()));
    EXPECT_EQ(carriers, (std::set<std::string>{"alpha", "beta"}));
}

// A probe that does not find the check's text fails as one that gets no answer: the upstream
// rests, the clients hear that the pool is empty, and after the give-up time it leaves.
TEST_F(GatewayFailoverTest, AnUpstreamWhoseProbesFailLeavesAfterTheGiveUpTime)
{
    StartGateway();
    JudgeServer judge;
    const auto alpha = Tinyproxy("alpha");
    ASSERT_TRUE(alpha);
    ASSERT_TRUE(gateway_->SetHealth(judge.Url(), "not in the answer", kProbeInterval, 1500ms));
    const std::vector<GatewayUpstream> pool = {Http(*alpha, 10)};
    ASSERT_TRUE(gateway_->SetPool(pool));
    EXPECT_TRUE(AwaitState(
        pool, [](const GatewayStatusReport& status) { return status.resting.size() == 1; }, 10s));
    const CurlResult refused = Curl({"-x", gateway_->ProxyUrl("http"), "-i", judge.Url()});
    EXPECT_EQ(refused.out.rfind("HTTP/1.1 503 ", 0), 0u) << refused.out;
    // It leaves by itself, and says so once.
    bool left = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!left && std::chrono::steady_clock::now() < deadline) {
        const auto status = gateway_->NextStatus(1s);
        left = status && status->left.size() == 1 && status->left[0].port == alpha->port() &&
               status->poolSize == 0;
    }
    EXPECT_TRUE(left);
}

// An upstream that takes a request and ends without a byte of answer: a GET goes on to the next
// upstream and is answered; a POST is never sent twice, and the client hears why.
TEST_F(GatewayFailoverTest, AGetGoesToTheNextUpstreamWhenOneDiesBeforeAnsweringAndAPostDoesNot)
{
    StartGateway();
    JudgeServer judge;
    const auto beta = Tinyproxy("beta");
    ASSERT_TRUE(beta);
    const auto dying = [] {
        auto server = std::make_unique<ScriptedHttpServer>();
        server->Enqueue(ScriptedReply{""}); // reads the request, closes without a byte
        return server;
    };
    const auto first = dying();
    ASSERT_TRUE(gateway_->SetPool(
        {{ProxyProtocol::Http, "127.0.0.1", first->port(), "", "", 1}, Http(*beta, 50)}));
    EXPECT_EQ(CarrierOf(judge.Url()), "beta");
    first->Stop();
    ASSERT_EQ(first->Requests().size(), 1u);
    EXPECT_EQ(first->Requests()[0].rfind("GET " + judge.Url() + " HTTP/1.1\r\n", 0), 0u)
        << first->Requests()[0];

    const auto second = dying(); // a new pool without the first
    ASSERT_TRUE(gateway_->SetPool(
        {{ProxyProtocol::Http, "127.0.0.1", second->port(), "", "", 1}, Http(*beta, 50)}));
    const std::size_t answeredBefore = judge.Answered();
    const CurlResult post =
        Curl({"-x", gateway_->ProxyUrl("http"), "-i", "--data-binary", "order=1", judge.Url()});
    EXPECT_EQ(post.out.rfind("HTTP/1.1 502 ", 0), 0u) << post.out;
    EXPECT_NE(post.out.find("请求不能重发"), std::string::npos) << post.out;
    second->Stop();
    ASSERT_EQ(second->Requests().size(), 1u);
    EXPECT_NE(second->Requests()[0].find("order=1"), std::string::npos);
    EXPECT_EQ(judge.Answered(), answeredBefore) << "the POST reached the target through beta";
}

// A GET held by an upstream that a probe then finds dead goes on to the next upstream at once,
// not when its own wait for an answer runs out.
TEST_F(GatewayFailoverTest, AGetHeldByAnUpstreamFoundDeadGoesOnAtOnce)
{
    ::setenv("QUILLBOX_GATEWAY_TEST_ANSWER_MS", "30000", 1);
    StartGateway();
    ::setenv("QUILLBOX_GATEWAY_TEST_ANSWER_MS", "1000", 1);
    JudgeServer judge;
    const auto beta = Tinyproxy("beta");
    ASSERT_TRUE(beta);
    // Takes requests and answers none within the test: the client's and a probe's.
    ScriptedHttpServer silent;
    for (int i = 0; i < 2; ++i) {
        ScriptedReply never{HttpReply(200, "OK", "too late")};
        never.delay = 60s;
        silent.Enqueue(never);
    }
    ASSERT_TRUE(gateway_->SetHealth(judge.Url(), "\"origin\"", kProbeInterval, 1h));
    ASSERT_TRUE(gateway_->SetPool(
        {{ProxyProtocol::Http, "127.0.0.1", silent.port(), "", "", 1}, Http(*beta, 50)}));
    // Well short of the 30 s the gateway would wait for the answer to start.
    const CurlResult got = Curl({"-x", gateway_->ProxyUrl("http"), "-m", "15", judge.Url()});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_NE(got.out.find("1.1 beta (tinyproxy"), std::string::npos) << got.out;
    silent.Stop();
    ASSERT_GE(silent.Requests().size(), 1u);
}

// per-site: every request to one site through one upstream; when that upstream leaves, its sites
// move and the others stay where they were.
TEST_F(GatewayFailoverTest, PerSiteKeepsEachSiteOnOneUpstreamAndMovesOnlyTheSitesOfOneThatLeaves)
{
    StartGateway(2);
    const auto alpha = Tinyproxy("alpha");
    const auto beta = Tinyproxy("beta");
    const auto gamma = Tinyproxy("gamma");
    ASSERT_TRUE(alpha && beta && gamma);
    ASSERT_TRUE(gateway_->SetPool({Http(*alpha, 10), Http(*beta, 20), Http(*gamma, 30)}));

    // Sites on addresses of their own: 127.0.0.20 to 127.0.0.31, each a judge-like echo.
    constexpr int kSites = 12;
    constexpr int kRequests = 3;
    std::vector<std::unique_ptr<ScriptedHttpServer>> sites;
    for (int i = 0; i < kSites; ++i) {
        sites.push_back(
            std::make_unique<ScriptedHttpServer>(0, "127.0.0." + std::to_string(20 + i)));
        for (int r = 0; r < kRequests + 1; ++r)
            sites.back()->Enqueue(HttpReply(200, "OK", "site " + std::to_string(i)));
    }
    const auto carrierOfRequest = [&](int site, std::size_t request) {
        const std::string bytes = sites[site]->Requests().at(request);
        for (const char* name : {"alpha", "beta", "gamma"})
            if (bytes.find(std::string("Via: 1.1 ") + name) != std::string::npos)
                return std::string(name);
        return std::string();
    };
    std::map<int, std::string> carrier;
    std::set<std::string> used;
    for (int r = 0; r < kRequests; ++r) {
        for (int i = 0; i < kSites; ++i) {
            const CurlResult got = Curl({"-x", gateway_->ProxyUrl("http"), sites[i]->Url()});
            ASSERT_EQ(got.out, "site " + std::to_string(i));
            const std::string by = carrierOfRequest(i, static_cast<std::size_t>(r));
            if (r == 0)
                carrier[i] = by;
            EXPECT_EQ(by, carrier[i]) << "site " << i << ", request " << r;
            used.insert(by);
        }
    }
    EXPECT_GE(used.size(), 2u) << "every site on one upstream";

    // The one that carried site 0 leaves the pool.
    const std::string gone = carrier[0];
    const std::map<std::string, GatewayUpstream> all = {
        {"alpha", Http(*alpha, 10)}, {"beta", Http(*beta, 20)}, {"gamma", Http(*gamma, 30)}};
    std::vector<GatewayUpstream> rest;
    for (const auto& [name, upstream] : all)
        if (name != gone)
            rest.push_back(upstream);
    ASSERT_TRUE(gateway_->SetPool(rest));
    for (int i = 0; i < kSites; ++i) {
        ASSERT_EQ(Curl({"-x", gateway_->ProxyUrl("http"), sites[i]->Url()}).out,
                  "site " + std::to_string(i));
        const std::string now = carrierOfRequest(i, kRequests);
        if (carrier[i] == gone)
            EXPECT_NE(now, gone) << "site " << i;
        else
            EXPECT_EQ(now, carrier[i]) << "site " << i;
    }
}

} // namespace
