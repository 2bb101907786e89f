// The pool's refill as the gateway runs it: list sources on a scripted site fetched through the
// built network module, real proxy servers checked against a scripted target, the check history
// and the settings in a temporary folder.
#include "PoolRefill.h"

#include "CheckHistoryFile.h"
#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "JudgeServer.h"
#include "NetworkModuleProcess.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using userconfig::GatewayUpstream;

namespace {

const char kPage[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 21\r\nConnection: close\r\n\r\n<article>ok</article>";

std::string Line(std::uint16_t port, const char* scheme = "")
{
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port) + "\n";
}

GatewayUpstream Upstream(ProxyProtocol protocol, std::uint16_t port)
{
    GatewayUpstream upstream;
    upstream.protocol = protocol;
    upstream.entry.host = "127.0.0.1";
    upstream.entry.port = port;
    return upstream;
}

// What one refill handed out, and how it ended.
struct RefillRun
{
    std::vector<GatewayUpstream> found;
    std::size_t batches = 0;
    std::optional<RefillOutcome> outcome;
    std::size_t endings = 0;
    qint64 tookMs = 0;
};

class PoolRefillTest : public ConfigAndStateHome
{
protected:
    void SetUp() override
    {
        ConfigAndStateHome::SetUp();
        OverrideNetworkModulePathForTesting(QUILLBOX_BUILT_NETWORK_MODULE);
        std::filesystem::create_directories(userconfig::ConfigFolder());
    }
    void TearDown() override
    {
        OverrideNetworkModulePathForTesting(std::nullopt);
        ConfigAndStateHome::TearDown();
    }

    void WriteCheck(const std::string& extra)
    {
        std::ofstream(userconfig::SettingsPath()) << "[check]\nurl = " << checkTarget.Url("/check")
                                                  << "\nexpect = <article>\nhttps = no\n"
                                                  << extra;
    }
    static void WriteSources(const std::string& text)
    {
        std::ofstream(userconfig::SourcesPath()) << text;
    }

    // Starts a refill and waits (at most timeoutMs) for its end.
    static RefillRun Refill(PoolRefill& refill, PoolRefill::Request request, int timeoutMs = 30000)
    {
        RefillRun run;
        QObject context;
        QObject::connect(&refill, &PoolRefill::found, &context,
                         [&](const std::vector<GatewayUpstream>& fitting) {
                             run.found.insert(run.found.end(), fitting.begin(), fitting.end());
                             ++run.batches;
                         });
        QObject::connect(&refill, &PoolRefill::finished, &context,
                         [&](const RefillOutcome& outcome) {
                             run.outcome = outcome;
                             ++run.endings;
                         });
        QElapsedTimer took;
        took.start();
        refill.Start(std::move(request));
        EXPECT_TRUE(refill.Running());
        EXPECT_TRUE(QTest::qWaitFor([&] { return run.outcome.has_value(); }, timeoutMs));
        run.tookMs = took.elapsed();
        QTest::qWait(100); // nothing comes after the end
        EXPECT_EQ(run.endings, 1u);
        EXPECT_FALSE(refill.Running());
        return run;
    }

    static std::vector<std::uint16_t> Ports(const std::vector<GatewayUpstream>& upstreams,
                                            ProxyProtocol protocol)
    {
        std::vector<std::uint16_t> ports;
        for (const GatewayUpstream& upstream : upstreams)
            if (upstream.protocol == protocol)
                ports.push_back(upstream.entry.port);
        std::sort(ports.begin(), ports.end());
        return ports;
    }

    ScriptedHttpServer checkTarget; // what each proxy is asked to fetch
};

} // namespace

// The working proxies of the lists come out with what the check found; a proxy of the pool is
// never asked, a dead source costs only its own entries, and the results go into the history.
TEST_F(PoolRefillTest, FindsTheWorkingProxiesOfTheSourcesAndLeavesThePoolAlone)
{
    std::string whyNot;
    const auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_TRUE(tinyproxy) << whyNot;
    const auto microsocks = ProxyServer::Start(ProxyServerKind::Microsocks, whyNot);
    ASSERT_TRUE(microsocks) << whyNot;
    const RefusingPort deadHttp;
    const RefusingPort deadSocks;
    const RefusingPort deadSource;
    ScriptedHttpServer inPool; // counts every connection it gets
    for (int i = 0; i < 8; ++i)
        checkTarget.Enqueue(kPage);
    WriteCheck("judge = no\nconnect_timeout = 2\ntimeout = 3\n");
    ScriptedHttpServer lists;
    lists.Enqueue(HttpReply(
        200, "OK",
        Line(tinyproxy->port()) + Line(deadHttp.port()) + Line(microsocks->port(), "socks5://") +
            Line(deadSocks.port(), "socks5://") + Line(inPool.port()) + Line(tinyproxy->port())));
    WriteSources("# the test's lists\nhttp " + lists.Url("/list.txt") +
                 "\nsocks5 http://127.0.0.1:" + std::to_string(deadSource.port()) +
                 "/gone.txt\n#http " + lists.Url("/disabled.txt") + "\n");

    PoolRefill refill;
    PoolRefill::Request request;
    request.wanted = 10;
    request.inPool = {Upstream(ProxyProtocol::Http, inPool.port())};
    request.anonymity = userconfig::GatewayAnonymity::Any; // no judge here
    request.parallel = 8;
    const RefillRun run = Refill(refill, request);

    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->sources, 2u);
    EXPECT_EQ(run.outcome->failedSources, 1u);
    EXPECT_EQ(run.outcome->unchanged, 0u);
    EXPECT_EQ(run.outcome->checked, 4u);
    EXPECT_EQ(run.outcome->found, 2u);
    EXPECT_FALSE(run.outcome->stopped);
    EXPECT_EQ(Ports(run.found, ProxyProtocol::Http), std::vector<std::uint16_t>{tinyproxy->port()});
    EXPECT_EQ(Ports(run.found, ProxyProtocol::Socks5),
              std::vector<std::uint16_t>{microsocks->port()});
    for (const GatewayUpstream& upstream : run.found)
        EXPECT_GE(upstream.latencyMs, 0) << upstream.entry.port;
    EXPECT_EQ(inPool.ConnectionCount(), 0u);
    EXPECT_EQ(lists.Requests().size(), 1u);

    // Written by the checks' own threads once they end.
    const auto recorded = [&](ProxyProtocol protocol, std::uint16_t port, bool worked) {
        userconfig::CheckHistory history;
        std::string note;
        if (!userconfig::LoadCheckHistory(userconfig::CheckHistoryPath(), history, note))
            return false;
        const userconfig::CheckRecord* record = history.Find(protocol, "127.0.0.1", port);
        return record && (record->lastWorked != 0) == worked;
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return recorded(ProxyProtocol::Http, tinyproxy->port(), true) &&
                   recorded(ProxyProtocol::Socks5, microsocks->port(), true) &&
                   recorded(ProxyProtocol::Http, deadHttp.port(), false) &&
                   recorded(ProxyProtocol::Socks5, deadSocks.port(), false);
        },
        5000));
    userconfig::CheckHistory history;
    std::string note;
    ASSERT_TRUE(userconfig::LoadCheckHistory(userconfig::CheckHistoryPath(), history, note));
    EXPECT_EQ(history.Find(ProxyProtocol::Http, "127.0.0.1", inPool.port()), nullptr);
}

// The same object asks again with the list's ETag; the 304 costs no list, and the entries it
// kept are checked again.
TEST_F(PoolRefillTest, AnUnchangedListIsAskedForConditionallyAndItsEntriesReused)
{
    std::string whyNot;
    const auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_TRUE(tinyproxy) << whyNot;
    const RefusingPort dead;
    for (int i = 0; i < 4; ++i)
        checkTarget.Enqueue(kPage);
    WriteCheck("judge = no\nconnect_timeout = 2\ntimeout = 3\n");
    ScriptedHttpServer lists;
    lists.Enqueue(
        HttpReply(200, "OK", Line(tinyproxy->port()) + Line(dead.port()), "ETag: \"list-1\"\r\n"));
    lists.Enqueue("HTTP/1.1 304 Not Modified\r\nETag: \"list-1\"\r\nConnection: close\r\n\r\n");
    WriteSources("http " + lists.Url("/list.txt") + "\n");

    PoolRefill refill;
    PoolRefill::Request request;
    request.wanted = 5;
    request.anonymity = userconfig::GatewayAnonymity::Any;
    request.parallel = 4;
    const RefillRun first = Refill(refill, request);
    ASSERT_TRUE(first.outcome);
    EXPECT_EQ(first.outcome->unchanged, 0u);
    EXPECT_EQ(Ports(first.found, ProxyProtocol::Http),
              std::vector<std::uint16_t>{tinyproxy->port()});

    const RefillRun second = Refill(refill, request);
    ASSERT_TRUE(second.outcome);
    EXPECT_EQ(second.outcome->sources, 1u);
    EXPECT_EQ(second.outcome->unchanged, 1u);
    EXPECT_EQ(second.outcome->failedSources, 0u);
    EXPECT_EQ(second.outcome->checked, 2u);
    EXPECT_EQ(Ports(second.found, ProxyProtocol::Http),
              std::vector<std::uint16_t>{tinyproxy->port()});

    const std::vector<std::string> asked = lists.Requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].find("If-None-Match"), std::string::npos) << asked[0];
    EXPECT_NE(asked[1].find("\r\nIf-None-Match: \"list-1\"\r\n"), std::string::npos) << asked[1];
}

// With one upstream wanted, the refill ends as soon as one that the selection takes is found: a
// transparent proxy does not count, and the slow rest of the list is never waited for.
TEST_F(PoolRefillTest, EndsOnceItHasWhatItWantedAndTakesOnlyWhatTheSelectionLetsIn)
{
    std::string whyNot;
    // Their requests leave from 127.0.0.2, so that the judge tells them from the test itself.
    const auto transparent =
        ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "XTinyproxy Yes\n", "127.0.0.2");
    ASSERT_TRUE(transparent) << whyNot;
    const auto elite1 = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "", "127.0.0.2");
    ASSERT_TRUE(elite1) << whyNot;
    const auto elite2 = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "", "127.0.0.2");
    ASSERT_TRUE(elite2) << whyNot;
    JudgeServer judge;
    ASSERT_TRUE(judge.Listening());
    for (int i = 0; i < 6; ++i)
        checkTarget.Enqueue(kPage);
    // Each silent entry holds the one slot for the whole time-out: all of them would take minutes.
    WriteCheck("judge = yes\njudge_url = " + judge.Url() +
               "\nconnect_timeout = 15\ntimeout = 15\n");
    std::vector<std::unique_ptr<SilentPort>> silent;
    std::string list = Line(transparent->port()) + Line(elite1->port()) + Line(elite2->port());
    for (int i = 0; i < 24; ++i) {
        silent.push_back(std::make_unique<SilentPort>());
        list += Line(silent.back()->port());
    }
    ScriptedHttpServer lists;
    lists.Enqueue(HttpReply(200, "OK", list));
    WriteSources("http " + lists.Url("/list.txt") + "\n");

    PoolRefill refill;
    PoolRefill::Request request;
    request.wanted = 1;
    request.anonymity = userconfig::GatewayAnonymity::Anonymous;
    request.parallel = 1; // one at a time, in the list's order: the transparent one first
    const RefillRun run = Refill(refill, request, 20000);

    ASSERT_TRUE(run.outcome);
    EXPECT_FALSE(run.outcome->stopped);
    EXPECT_EQ(run.outcome->found, 1u);
    ASSERT_EQ(run.found.size(), 1u);
    EXPECT_EQ(run.batches, 1u);
    EXPECT_EQ(run.found[0].entry.port, elite1->port());
    EXPECT_EQ(run.found[0].anonymity, Anonymity::Elite);
    EXPECT_LE(run.outcome->checked, 3u); // no silent one among them
    EXPECT_LT(run.tookMs, 12000) << "waited for the silent entries";
}

// Neither a new Start nor Stop() waits for a fetch that stalls: the refill given up by the next
// Start says nothing more, Stop() ends the other at once with stopped set.
TEST_F(PoolRefillTest, StartAndStopNeverWaitForTheFetch)
{
    WriteCheck("judge = no\n");
    ScriptedHttpServer lists;
    for (int i = 0; i < 2; ++i)
        lists.Enqueue(
            ScriptedReply{HttpReply(200, "OK", "192.0.2.1:8080\n"), std::chrono::seconds(20)});
    WriteSources("http " + lists.Url("/list.txt") + "\n");

    PoolRefill refill;
    std::vector<RefillOutcome> outcomes;
    QObject::connect(&refill, &PoolRefill::finished, &refill,
                     [&](const RefillOutcome& outcome) { outcomes.push_back(outcome); });
    PoolRefill::Request request;
    request.wanted = 3;
    refill.Start(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lists.Requests().size() == 1; }, 10000));
    QElapsedTimer took;
    took.start();
    refill.Start(request);
    EXPECT_LT(took.elapsed(), 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lists.Requests().size() == 2; }, 10000));
    EXPECT_TRUE(outcomes.empty());
    took.start();
    refill.Stop();
    EXPECT_LT(took.elapsed(), 500);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].stopped);
    EXPECT_EQ(outcomes[0].sources, 1u);
    EXPECT_FALSE(refill.Running());

    // Nothing wanted: done without asking anyone.
    request.wanted = 0;
    refill.Start(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, 5000));
    EXPECT_FALSE(outcomes[1].stopped);
    EXPECT_EQ(outcomes[1].sources, 0u);
    EXPECT_EQ(lists.Requests().size(), 2u);
}

TEST(RefillSlotsTest, SharedInProportionEachCheckAtLeastOneNeverMoreThanThereAre)
{
    EXPECT_EQ(SplitRefillSlots(256, {1000, 10, 90}), (std::vector<std::size_t>{232, 3, 21}));
    EXPECT_EQ(SplitRefillSlots(4, {1, 1, 50}), (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(SplitRefillSlots(100, {3, 7}), (std::vector<std::size_t>{3, 7}));
    // Fewer slots than checks: the rest wait for one to end.
    EXPECT_EQ(SplitRefillSlots(2, {5, 5, 5}), (std::vector<std::size_t>{1, 1, 0}));
    EXPECT_EQ(SplitRefillSlots(0, {9}), (std::vector<std::size_t>{1}));
}
