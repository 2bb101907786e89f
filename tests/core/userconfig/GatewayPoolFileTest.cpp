// The gateway's saved pool: what is written reads back the same, and the file reads like a list.
#include "GatewayPoolFile.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"

using userconfig::GatewayUpstream;

namespace {

GatewayUpstream Upstream(ProxyProtocol protocol, std::string host, std::uint16_t port, long latency,
                         std::string user = {}, std::string password = {})
{
    GatewayUpstream upstream;
    upstream.protocol = protocol;
    upstream.entry.host = std::move(host);
    upstream.entry.port = port;
    upstream.entry.user = std::move(user);
    upstream.entry.password = std::move(password);
    upstream.latencyMs = latency;
    return upstream;
}

void ExpectSame(const std::vector<GatewayUpstream>& got, const std::vector<GatewayUpstream>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].SameProxy(want[i])) << i << ": " << got[i].entry.host;
        EXPECT_TRUE(got[i].SameFindings(want[i])) << i << ": " << got[i].entry.host;
    }
}

using GatewayPoolFileTest = ConfigHome;

} // namespace

TEST_F(GatewayPoolFileTest, WhatIsSavedLoadsTheSameFromTheStateFolder)
{
    ::setenv("XDG_STATE_HOME", (Root() / "state").c_str(), 1);
    const std::vector<GatewayUpstream> pool = {
        Upstream(ProxyProtocol::Socks5, "203.0.113.5", 1080, 120),
        Upstream(ProxyProtocol::Http, "198.51.100.7", 8080, 340, "u s@r", "p:w%d"),
        Upstream(ProxyProtocol::Socks4, "192.0.2.1", 4145, 900),
    };
    std::string error;
    ASSERT_TRUE(userconfig::SaveGatewayPool(userconfig::GatewayPoolPath(), pool, error)) << error;
    EXPECT_EQ(userconfig::GatewayPoolPath(), Root() / "state" / "quillbox" / "gateway-pool.txt");
    EXPECT_EQ(ReadBytes(userconfig::GatewayPoolPath()),
              "203.0.113.5 1080 SOCKS5 120\n"
              "u%20s%40r:p%3Aw%25d@198.51.100.7 8080 HTTP 340\n"
              "192.0.2.1 4145 SOCKS4 900\n");
    std::vector<GatewayUpstream> loaded;
    ASSERT_TRUE(userconfig::LoadGatewayPool(userconfig::GatewayPoolPath(), loaded, error));
    ExpectSame(loaded, pool);
    ::unsetenv("XDG_STATE_HOME");
}

TEST_F(GatewayPoolFileTest, MissingFileIsAnEmptyPoolAndUnreadableLinesAreLeftOut)
{
    std::vector<GatewayUpstream> loaded = {Upstream(ProxyProtocol::Http, "192.0.2.9", 80, 1)};
    std::string error;
    ASSERT_TRUE(userconfig::LoadGatewayPool(Root() / "none.txt", loaded, error));
    EXPECT_TRUE(loaded.empty());

    ExpectSame(userconfig::GatewayPoolFromBytes("203.0.113.5 1080 SOCKS5 120\r\n"
                                                "garbage\n"
                                                "203.0.113.6 1080 FTP 120\n"
                                                "203.0.113.7 1080 HTTP soon\n"
                                                "203.0.113.8 1080 HTTP -5\n"
                                                "203.0.113.9 99999 HTTP 5\n"
                                                "\n"
                                                "203.0.113.10 3128 HTTP 7"),
               {Upstream(ProxyProtocol::Socks5, "203.0.113.5", 1080, 120),
                Upstream(ProxyProtocol::Http, "203.0.113.10", 3128, 7)});
}

// What the check found follows the latency as words, and reads back; a line as earlier versions
// wrote it, or with a word unknown or misspelt, reads with that finding unknown.
TEST_F(GatewayPoolFileTest, FindingsFollowTheLatencyAndLinesWithoutThemStillRead)
{
    std::vector<GatewayUpstream> pool = {
        Upstream(ProxyProtocol::Http, "203.0.113.5", 8080, 120),
        Upstream(ProxyProtocol::Socks5, "198.51.100.7", 1080, 340),
        Upstream(ProxyProtocol::Http, "192.0.2.1", 3128, 900),
        Upstream(ProxyProtocol::Socks4, "192.0.2.2", 4145, 950),
    };
    pool[0].https = userconfig::UpstreamHttps::Supported;
    pool[0].anonymity = Anonymity::Elite;
    pool[0].countryCode = "US";
    pool[1].anonymity = Anonymity::Unknown;
    pool[1].countryCode = "JP";
    pool[2].https = userconfig::UpstreamHttps::NotSupported;
    pool[2].anonymity = Anonymity::Transparent;
    pool[3].anonymity = Anonymity::Anonymous;
    const std::string bytes = userconfig::GatewayPoolBytes(pool);
    EXPECT_EQ(bytes, "203.0.113.5 8080 HTTP 120 https=yes anonymity=elite country=US\n"
                     "198.51.100.7 1080 SOCKS5 340 anonymity=unknown country=JP\n"
                     "192.0.2.1 3128 HTTP 900 https=no anonymity=transparent\n"
                     "192.0.2.2 4145 SOCKS4 950 anonymity=anonymous\n");
    ExpectSame(userconfig::GatewayPoolFromBytes(bytes), pool);

    GatewayUpstream handWritten = Upstream(ProxyProtocol::Http, "203.0.113.9", 80, 50);
    handWritten.countryCode = "DE";
    ExpectSame(userconfig::GatewayPoolFromBytes("203.0.113.5 8080 HTTP 120\n"
                                                "203.0.113.9\t80  HTTP 50 https=maybe "
                                                "anonymity=high country=de colour=blue\n"),
               {Upstream(ProxyProtocol::Http, "203.0.113.5", 8080, 120), handWritten});
}
