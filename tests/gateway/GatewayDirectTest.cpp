// The gateway's direct routes in a network of the test's own: a network namespace with only a
// loopback link (nothing can leave the machine), target sites on addresses the location database
// places in China (114.114.114.114) and the United States (8.8.8.8) and on a private one, their
// names in the namespace's own hosts file, and Debian's tinyproxy as the only upstream. Whether a
// request went through the upstream is read from tinyproxy's own log.
#include "DirectRules.h"
#include "GatewayUnderTest.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kChina = "114.114.114.114";
constexpr const char* kAmerica = "8.8.8.8";
constexpr const char* kLan = "192.168.7.7";
constexpr const char* kHosts = "114.114.114.114 cn.test\n"
                               "8.8.8.8 us.test intranet.test\n"
                               "192.168.7.7 printer.local\n";

// Moves this process into a network namespace with only lo (the sites' addresses on it) and a
// mount namespace whose /etc/hosts names the sites; children inherit both. Must run before the
// process has threads. Empty when it worked, else why not.
std::string EnterTestNetwork()
{
    if (::geteuid() != 0)
        return "not root: a network namespace needs root (CI runs as root)";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    // Our mounts stay ours, as `ip netns exec` keeps them.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    static const std::filesystem::path hosts =
        std::filesystem::temp_directory_path() /
        ("quillbox-direct-hosts-" + std::to_string(::getpid()));
    std::ofstream(hosts) << kHosts;
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount /etc/hosts: ") + std::strerror(errno);
    std::filesystem::remove(hosts); // the mount keeps it
    for (const std::string& command :
         {std::string("ip link set lo up"), std::string("ip addr add ") + kChina + "/32 dev lo",
          std::string("ip addr add ") + kAmerica + "/32 dev lo",
          std::string("ip addr add ") + kLan + "/32 dev lo"}) {
        if (std::system((command + " 2>&1").c_str()) != 0)
            return command + " failed (iproute2)";
    }
    return {};
}

// A web site on one address that answers every request with its name.
class Site
{
public:
    Site(const char* address, const std::string& name) : server_(0, address), name_(name)
    {
        for (int i = 0; i < 8; ++i)
            server_.Enqueue("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
                            "\r\nConnection: close\r\n\r\n" + name);
    }
    // host: how the client names it.
    std::string Url(const std::string& host) const
    {
        return "http://" + host + ":" + std::to_string(server_.port()) + "/";
    }
    std::string Authority(const std::string& host) const
    {
        return host + ":" + std::to_string(server_.port());
    }
    std::size_t Connections() const { return server_.ConnectionCount(); }

private:
    ScriptedHttpServer server_;
    std::string name_;
};

class GatewayDirectTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { networkProblem_ = new std::string(EnterTestNetwork()); }
    static void TearDownTestSuite() { delete networkProblem_; }

    void SetUp() override
    {
        if (!networkProblem_->empty())
            GTEST_SKIP() << *networkProblem_;
        // The deadlines short, so that a failing case ends soon.
        ::setenv("QUILLBOX_GATEWAY_TEST_UPSTREAM_MS", "3000", 1);
        std::string why;
        // tinyproxy's log names every request it carries.
        upstream_ = ProxyServer::Start(ProxyServerKind::Tinyproxy, why, "LogLevel Info\n");
        ASSERT_TRUE(upstream_) << why;
        gateway_ = GatewayUnderTest::StartListening(0, why);
        ASSERT_TRUE(gateway_) << why;
        GatewayUpstream tinyproxy;
        tinyproxy.port = upstream_->port();
        const auto status = gateway_->SetPool({tinyproxy});
        ASSERT_TRUE(status);
        ASSERT_EQ(status->poolSize, 1u);
    }

    std::optional<GatewayStatusReport> Direct(const std::string& entries,
                                              const std::vector<std::string>& countries)
    {
        return gateway_->SetDirect(entries, countries);
    }

    // What the upstream carried: does its log name the host?
    bool UpstreamCarried(const std::string& host) const
    {
        return upstream_->Log().find(host) != std::string::npos;
    }

    std::string Http() const { return gateway_->ProxyUrl("http"); }
    std::string Socks5h() const { return gateway_->ProxyUrl("socks5h"); }

    static std::string* networkProblem_;
    Site china_{kChina, "china"};
    Site america_{kAmerica, "america"};
    Site lan_{kLan, "lan"};
    std::unique_ptr<ProxyServer> upstream_;
    std::unique_ptr<GatewayUnderTest> gateway_;
};

std::string* GatewayDirectTest::networkProblem_ = nullptr;

TEST_F(GatewayDirectTest, ACountryRuleSendsThatCountryDirectAndTheRestThroughThePool)
{
    ASSERT_TRUE(Direct("", {"CN"}));
    // A plain request, a tunnel and a SOCKS5 client, each naming the site.
    EXPECT_EQ(Curl({"-x", Http(), china_.Url("cn.test")}).out, "china");
    EXPECT_EQ(Curl({"-p", "-x", Http(), china_.Url("cn.test")}).out, "china");
    EXPECT_EQ(Curl({"-x", Socks5h(), china_.Url("cn.test")}).out, "china");
    EXPECT_EQ(Curl({"-x", Http(), america_.Url("us.test")}).out, "america");
    // An address the client gives is placed without a resolver.
    EXPECT_EQ(Curl({"-x", Http(), china_.Url(kChina)}).out, "china");

    EXPECT_FALSE(UpstreamCarried("cn.test")) << upstream_->Log();
    EXPECT_FALSE(UpstreamCarried(kChina)) << upstream_->Log();
    EXPECT_TRUE(UpstreamCarried("us.test")) << upstream_->Log();
    EXPECT_EQ(china_.Connections(), 4u);

    // The counts the tray shows: four direct connections; the name cn.test resolved once and
    // then taken from the cache, us.test once.
    std::optional<GatewayStatusReport> status;
    while ((status = gateway_->NextStatus(std::chrono::seconds(3))) &&
           status->directConnections < 4) {
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->directConnections, 4u);
    EXPECT_EQ(status->namesResolved, 2u);
}

TEST_F(GatewayDirectTest, WithoutACountryRuleNoNameIsResolvedAndBothGoThroughThePool)
{
    const auto status = Direct(std::string(routing::kDefaultDirectText), {});
    ASSERT_TRUE(status);
    EXPECT_EQ(Curl({"-x", Http(), china_.Url("cn.test")}).out, "china");
    EXPECT_EQ(Curl({"-x", Socks5h(), america_.Url("us.test")}).out, "america");
    EXPECT_TRUE(UpstreamCarried("cn.test")) << upstream_->Log();
    EXPECT_TRUE(UpstreamCarried("us.test")) << upstream_->Log();
    const auto after = Direct(std::string(routing::kDefaultDirectText), {});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->namesResolved, 0u);
    EXPECT_EQ(after->directConnections, 0u);
}

TEST_F(GatewayDirectTest, TheUsersRangesAndNamesGoDirectAndLocalNamesNeverReachTheUpstream)
{
    ASSERT_TRUE(
        Direct(std::string(routing::kDefaultDirectText) + ",intranet.test,114.114.0.0/16", {}));
    EXPECT_EQ(Curl({"-x", Http(), lan_.Url(kLan)}).out, "lan");               // a default range
    EXPECT_EQ(Curl({"-x", Socks5h(), lan_.Url("printer.local")}).out, "lan"); // .local
    EXPECT_EQ(Curl({"-p", "-x", Http(), america_.Url("intranet.test")}).out, "america");
    EXPECT_EQ(Curl({"-x", Http(), china_.Url(kChina)}).out, "china"); // the user's range
    EXPECT_EQ(Curl({"-x", Http(), america_.Url("us.test")}).out, "america");

    EXPECT_FALSE(UpstreamCarried("printer.local")) << upstream_->Log();
    EXPECT_FALSE(UpstreamCarried("intranet.test")) << upstream_->Log();
    EXPECT_FALSE(UpstreamCarried(kLan)) << upstream_->Log();
    EXPECT_FALSE(UpstreamCarried(kChina)) << upstream_->Log();
    EXPECT_TRUE(UpstreamCarried("us.test")) << upstream_->Log();
    // No country rule: the names matched as the client gave them, none resolved for the route.
    const auto status = Direct(std::string(routing::kDefaultDirectText), {});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->namesResolved, 0u);
}

TEST_F(GatewayDirectTest, ADirectTargetThatFailsIsNeverTriedThroughThePoolAndNeedsNoPool)
{
    ASSERT_TRUE(Direct(std::string(routing::kDefaultDirectText), {"CN"}));
    // Nothing listens on this port of the Chinese address: refused, and said so.
    const std::string closed = std::string("http://cn.test:1/");
    const CurlResult plain = Curl({"-i", "-x", Http(), closed});
    EXPECT_NE(plain.out.find("502 Bad Gateway"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("无法直连目标"), std::string::npos) << plain.out;
    EXPECT_NE(Curl({"-x", Socks5h(), closed}).exitCode, 0);
    // A .local name that resolves nowhere fails as well, without the upstream.
    const CurlResult nowhere = Curl({"-i", "-x", Http(), "http://nowhere.local/"});
    EXPECT_NE(nowhere.out.find("502 Bad Gateway"), std::string::npos) << nowhere.out;
    EXPECT_FALSE(UpstreamCarried("cn.test")) << upstream_->Log();
    EXPECT_FALSE(UpstreamCarried("nowhere.local")) << upstream_->Log();

    // With no upstream at all, what goes direct still goes; the rest fails cleanly.
    const auto empty = gateway_->SetPool({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->poolSize, 0u);
    EXPECT_EQ(Curl({"-x", Socks5h(), china_.Url("cn.test")}).out, "china");
    EXPECT_EQ(Curl({"-x", Http(), lan_.Url("printer.local")}).out, "lan");
    EXPECT_NE(Curl({"-x", Http(), america_.Url("us.test")}).out, "america");
}

} // namespace
