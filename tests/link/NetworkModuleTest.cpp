// The program's HttpClient and ProxyChecker as the front hands them to the network module process:
// results and failures cross as data; the module lives while there is network work and goes
// after it; without a usable module a fetch fails and a check reports every entry as failed,
// each with its reason.
#include "BuiltNetworkModule.h"
#include "HttpClient.h"
#include "JudgeServer.h"
#include "ModuleTestSupport.h"
#include "ProxyChecker.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"
#include "SourceFetchFront.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace module_test;

// Initialising this namespace-scope pointer is what registers the environment, before the tests
// run. GoogleTest takes ownership and deletes it, so it has to come from new and must not be
// deleted here.
const testing::Environment* const kModule =
    testing::AddGlobalTestEnvironment(new BuiltNetworkModule);

TEST(NetworkModule, GetReturnsThePageDecodedInTheModule)
{
    ScriptedHttpServer server;
    // The body is two GBK characters of two bytes each and is not valid UTF-8, so the expected
    // text depends on the charset in the reply's header being applied before the page crosses back
    // as UTF-16.
    server.Enqueue(
        HttpReply(200, "OK", "\xc4\xe3\xba\xc3", "Content-Type: text/html; charset=gbk\r\n"));
    EXPECT_EQ(HttpClient().Get(server.Url("/")), u"你好");
    // No second reply is queued for this call: the value is worked out from the URL. The port is
    // part of it because it is not the default one for http.
    EXPECT_EQ(HostHeaderValue(server.Url("/")), "127.0.0.1:" + std::to_string(server.port()));
}

// Runs one fetch per way of failing and checks that kind and status survive the crossing. The kind
// tells a refused connection from an HTTP status; a failure without an HTTP answer has status 0.
TEST(NetworkModule, FailuresComeBackAsTheSameHttpError)
{
    ScriptedHttpServer server;
    RefusingPort refusing;
    server.Enqueue(HttpReply(404, "Not Found", "gone"));
    // The delay of 5 s is longer than the 3 s allowed at the end of the loop, so the slow case can
    // pass only if the cancel flag ends it, not the late reply.
    server.Enqueue(ScriptedReply{HttpReply(200, "OK", "late"), 5s});
    struct Case
    {
        std::string url;
        bool cancelled;
        HttpError::Kind kind;
        long status;
    };
    // The order matters: scripted replies are handed out in sequence, so the case expecting 404
    // must reach the server before the slow one. The other two cases name no address of this
    // server.
    const Case cases[] = {
        {server.Url("/missing"), false, HttpError::Kind::Status, 404},
        {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", false,
         HttpError::Kind::Connect, 0},
        {server.Url("/slow"), true, HttpError::Kind::Other, 0}, // the cancel flag reaches it
        {"ftp://127.0.0.1/", false, HttpError::Kind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The flag is set before the fetch starts, so no second thread is needed to cancel. It can
        // be const because Get only reads it.
        const std::atomic<bool> cancel = c.cancelled;
        const auto started = std::chrono::steady_clock::now();
        try {
            HttpClient().Get(c.url, &cancel);
            ADD_FAILURE() << "no error";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_EQ(error.status(), c.status);
            EXPECT_STRNE(error.what(), "");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    EXPECT_THROW(HostHeaderValue("not a url"), HttpError);
}

TEST(NetworkModule, ACheckRunsInTheModuleWithTheHandlersCalledBack)
{
    RefusingPort refusing;
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{2000ms, 3000ms, 2});
    Collector collector;
    // The same address three times: equal entries are not merged, so three results must come back.
    // Two may run at once, and therefore the loop below checks no order.
    checker.Start(ProxyProtocol::Http,
                  {Loopback(refusing.port()), Loopback(refusing.port()), Loopback(refusing.port())},
                  collector.OnResult(), collector.OnFinished());
    const auto results = collector.WaitFinished();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    for (const CheckResult& result : *results)
        EXPECT_EQ(result.failure, CheckFailure::Refused);
    EXPECT_FALSE(collector.Stopped());
    // The finished handler may run shortly before the checker stops counting as running, so this
    // polls for up to 100 x 10 ms = 1 s instead of testing once.
    for (int i = 0; i < 100 && checker.Running(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(checker.Running());
}

TEST(NetworkModule, StopFromAHandlerEndsTheModulesCheckAfterThatResult)
{
    RefusingPort refusing;
    // One entry at a time: with more in parallel, a second result could already be on its way when
    // the first one's handler calls Stop().
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{2000ms, 3000ms, 1});
    Collector collector;
    // Stop() is called from inside the result handler. Collector runs this extra callback after
    // releasing its mutex, so the finished handler can take that mutex even if it runs before
    // Stop() returns.
    checker.Start(ProxyProtocol::Http,
                  {Loopback(refusing.port()), Loopback(refusing.port()), Loopback(refusing.port())},
                  collector.OnResult([&checker] { checker.Stop(); }), collector.OnFinished());
    const auto results = collector.WaitFinished();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 1u);
    EXPECT_TRUE(collector.Stopped());
}

TEST(NetworkModule, FetchesInARowShareOneModuleThatEndsWhenUnused)
{
    ScriptedHttpServer server;
    server.Enqueue(HttpReply(200, "OK", "one"));
    server.Enqueue(HttpReply(200, "OK", "two"));
    // A module kept from an earlier test would be counted by Children() below, so start from none.
    ASSERT_TRUE(NoChildrenWithin10s());
    EXPECT_EQ(HttpClient().Get(server.Url("/1")), u"one");
    // The module is still there after Get has returned. Its pid is kept to compare with the one
    // after the second fetch.
    const std::vector<pid_t> first = Children();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(HttpClient().Get(server.Url("/2")), u"two");
    // The same pid, not just the same count: a module that ended and was replaced would also give
    // one child.
    EXPECT_EQ(Children(), first);
    // Children() lists processes until they are reaped, so this asks for both: the idle module
    // ends by itself and the program collects it.
    EXPECT_TRUE(NoChildrenWithin10s());
}

TEST(NetworkModule, AModuleEndedMidFetchFailsThatFetchAndTheNextGetsANewOne)
{
    ScriptedHttpServer server;
    server.Enqueue(ScriptedReply{HttpReply(200, "OK", "late"), 5s});
    server.Enqueue(HttpReply(200, "OK", "page"));
    // Written by the fetch thread and read only after join(), which orders the two accesses, so it
    // needs no lock.
    std::optional<HttpError::Kind> failed;
    std::thread fetch([&] {
        try {
            HttpClient().Get(server.Url("/slow"));
        } catch (const HttpError& error) {
            failed = error.kind();
        }
    });
    // Waits up to 2 s until the server has seen the request and a child exists. Killing the module
    // earlier would test a failed start, not a fetch cut off in the middle.
    for (int i = 0; i < 200 && (server.Requests().empty() || Children().empty()); ++i)
        std::this_thread::sleep_for(10ms);
    // With exactly one child, front() is certain to be the module when it is killed.
    ASSERT_EQ(Children().size(), 1u);
    ::kill(Children().front(), SIGKILL);
    fetch.join();
    EXPECT_EQ(failed, HttpError::Kind::Other);
    // The second scripted reply is for this fetch. It succeeds only if the dead module was dropped
    // and another one started.
    EXPECT_EQ(HttpClient().Get(server.Url("/")), u"page");
}

TEST(NetworkModule, StopEndsTheChecksModuleAtOnce)
{
    ASSERT_TRUE(NoChildrenWithin10s()); // the last test's kept module has gone
    SilentPort silent;
    // The limits of 5 s and 10 s are far longer than the test needs, so the check is still waiting
    // on the silent port when Stop() is called and does not end by a time-out of its own.
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{5000ms, 10000ms, 4});
    Collector collector;
    checker.Start(ProxyProtocol::Http, {Loopback(silent.port()), Loopback(silent.port())},
                  collector.OnResult(), collector.OnFinished());
    // Start() may return before the module process exists, so wait up to 2 s for it; otherwise the
    // empty list at the end would prove nothing.
    for (int i = 0; i < 200 && Children().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Children().size(), 1u);
    checker.Stop();
    // Read without WaitFinished(): Stopped() is true only once the finished handler has stored its
    // end, so this also shows that the handler ran before Stop() returned.
    EXPECT_TRUE(collector.Stopped());
    EXPECT_TRUE(Children().empty()); // reaped before Stop() returned
}

TEST(NetworkModule, EntriesAModuleLeftUnansweredFailAsNetworkErrors)
{
    ASSERT_TRUE(NoChildrenWithin10s()); // the last test's kept module has gone
    SilentPort silent;
    RefusingPort refusing;
    ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{5000ms, 10000ms, 1});
    Collector collector;
    // Counted on the thread that calls the handler and polled by the test's thread, hence atomic.
    std::atomic<int> results = 0;
    // One at a time: the refused entry is answered, then the silent one holds the module.
    checker.Start(ProxyProtocol::Http, {Loopback(refusing.port()), Loopback(silent.port())},
                  collector.OnResult([&] { ++results; }), collector.OnFinished());
    // The kill has to fall between the two entries: after the first result has arrived, and before
    // the silent entry reaches its own limit. The loop leaves as soon as one result is counted.
    for (int i = 0; i < 500 && results == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Children().size(), 1u);
    ::kill(Children().front(), SIGKILL);
    const auto got = collector.WaitFinished();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    // An answer received before the module died is kept as it was; only the entry still open gets
    // the network error.
    EXPECT_EQ((*got)[0].failure, CheckFailure::Refused);
    // The index is the entry's place in the list given to Start(), so the filled-in failure still
    // points at the silent entry.
    EXPECT_EQ((*got)[1].index, 1u);
    EXPECT_EQ((*got)[1].failure, CheckFailure::NetworkError);
    // Losing the module is not a stop by the user: the check ends normally with its remaining
    // entries failed.
    EXPECT_FALSE(collector.Stopped());
}

// The judge's direct answer crosses with the check's end: the user's own address and, from the
// module's location database, its country; an address the database places nowhere has none.
TEST(NetworkModule, TheChecksEndCarriesTheUsersOwnAddressAndCountry)
{
    std::string whyNot;
    // Its requests leave from 127.0.0.2: only the direct question comes from 127.0.0.1.
    const std::unique_ptr<ProxyServer> proxy =
        ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "", "127.0.0.2");
    // On failure Start() gives a null pointer and the reason is in whyNot, which the message
    // prints.
    ASSERT_NE(proxy, nullptr) << whyNot;
    struct Case
    {
        std::string judgeSees; // "": the loopback address itself
        std::string address;
        std::string country;
    };
    const Case cases[] = {
        {"114.114.114.114", "114.114.114.114", "CN"},
        {"8.8.8.8", "8.8.8.8", "US"},
        {"", "127.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A new judge for each case, since the address it claims to see is fixed when it is built.
        // The proxy is the same for all three.
        JudgeServer judge(JudgeShape::HttpbinJson, c.judgeSees);
        ASSERT_TRUE(judge.Listening());
        ScriptedHttpServer target;
        target.Enqueue(HttpReply(200, "OK", "list"));
        CheckOptions options;
        options.judgeUrl = judge.Url();
        ProxyChecker checker(target.Url("/"), CheckLimits{2000ms, 3000ms, 4}, options);
        Collector collector;
        checker.Start(ProxyProtocol::Http, {Loopback(proxy->port())}, collector.OnResult(),
                      collector.OnFinished());
        const auto results = collector.WaitFinished();
        ASSERT_TRUE(results);
        ASSERT_EQ(results->size(), 1u);
        EXPECT_TRUE((*results)[0].Working());
        // Safe to require here because WaitFinished() returns results only after the finished
        // handler has stored the end.
        const std::optional<CheckEnd> end = collector.End();
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->stopped);
        EXPECT_EQ(end->ownAddress, c.address);
        EXPECT_EQ(end->ownCountry, c.country);
    }
}

// Fetches the sources through the module one at a time (the scripts answer in order): each
// result at its source's index, nothing for one that never came.
std::vector<std::optional<SourceResult>> FetchInOrder(const std::vector<SourceRequest>& requests)
{
    SourceLimits limits;
    // The scripted server hands out replies in the order requests arrive, not by path. Parallel
    // fetches could swap the replies of two sources.
    limits.maxParallel = 1;
    std::vector<std::optional<SourceResult>> results(requests.size());
    // The handler writes into the local vector by reference, so this relies on the call not
    // returning before the last result has been handed over.
    FetchSourcesThroughModule(requests, limits, nullptr, [&](SourceResult&& result) {
        // A fatal assertion leaves only this lambda: the bad result is dropped before it can index
        // past the end, the test is marked failed and the fetch goes on.
        ASSERT_LT(result.index, results.size());
        EXPECT_FALSE(results[result.index]) << "twice: " << result.index;
        results[result.index] = std::move(result);
    });
    return results;
}

// The sources go to a module of their own, which reads the entries out of each one's text.
TEST(NetworkModule, SourcesComeBackAsEntriesWithTheirPlacesAndEachFailureItsOwn)
{
    ASSERT_TRUE(NoChildrenWithin10s());
    ScriptedHttpServer server;
    // Three notations in one text: a table row, a URL with user and password, and plain host:port.
    // The last repeats the first address and port, so three finds make two entries. Entries
    // without a scheme take the request's protocol, Http; the socks5 one keeps its own.
    server.Enqueue(HttpReply(200, "OK",
                             "<tr><td>192.0.2.1</td><td>8080</td></tr>\n"
                             "socks5://u:p@5.9.0.1:1080\n192.0.2.1:8080\n",
                             "Content-Type: text/html\r\n"));
    server.Enqueue(HttpReply(404, "Not Found", "gone"));
    // The pid in the name keeps test programs running side by side from sharing the file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("quillbox-source-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the module opens it.
    std::ofstream(file) << "198.51.100.7:3128\n";
    const std::vector<SourceRequest> requests = {{ProxyProtocol::Http, server.Url("/a")},
                                                 {ProxyProtocol::Socks4, server.Url("/b")},
                                                 {ProxyProtocol::Socks4, file.string()}};
    const auto results = FetchInOrder(requests);
    // Removed before the first assertion, since a failing ASSERT returns at once and would leave
    // the file behind.
    std::filesystem::remove(file);
    ASSERT_TRUE(results[0] && results[1] && results[2]);
    EXPECT_EQ(results[0]->failure, "");
    // Places from the offline location database: a documentation address is nowhere.
    EXPECT_EQ(results[0]->entries,
              (std::vector<SourceEntry>{{ProxyProtocol::Http, "192.0.2.1", 8080, "", ""},
                                        {ProxyProtocol::Socks5, "5.9.0.1", 1080, "u", "p"}}));
    EXPECT_EQ(results[0]->places.Of(0), u"未知");
    EXPECT_EQ(results[0]->places.Of(1), u"德国 Hetzner Online GmbH");
    EXPECT_EQ(results[1]->failure, "HTTP 404");
    EXPECT_TRUE(results[1]->entries.empty());
    // The file's bare line names no protocol, so it gets Socks4 from its request.
    EXPECT_EQ(results[2]->entries,
              (std::vector<SourceEntry>{{ProxyProtocol::Socks4, "198.51.100.7", 3128, "", ""}}));
    EXPECT_EQ(results[2]->places.Of(0), u"未知");
    EXPECT_TRUE(NoChildrenWithin10s());
}

// Mirrors cross the boundary: the module tries them in order, and the program hears which one
// answered and why each one before it failed.
TEST(NetworkModule, SourcesTryTheirMirrorsAndSayWhyEachFailed)
{
    ASSERT_TRUE(NoChildrenWithin10s());
    ScriptedHttpServer server;
    RefusingPort refusing;
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    // These replies follow the requests that really reach the server: the first source's own
    // address is refused, so its mirror takes the 200, and the second source's own address then
    // takes the 404.
    server.Enqueue(HttpReply(200, "OK", "192.0.2.9:8080\n"));
    server.Enqueue(HttpReply(404, "Not Found", "gone"));
    const std::vector<SourceRequest> requests = {
        {ProxyProtocol::Http, refused, {server.Url("/mirror")}},
        {ProxyProtocol::Socks5, server.Url("/gone"), {refused}}};
    const auto results = FetchInOrder(requests);
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(results[0]->failure, "");
    // Counts the source's own address as 0, so 1 is its first mirror.
    EXPECT_EQ(results[0]->answered, 1u);
    // One reason for each address that failed before the one that answered; failure itself stays
    // empty because the source succeeded in the end.
    EXPECT_EQ(results[0]->failures, std::vector<std::string>{"连接被拒绝"});
    EXPECT_EQ(results[0]->entries,
              (std::vector<SourceEntry>{{ProxyProtocol::Http, "192.0.2.9", 8080, "", ""}}));
    EXPECT_EQ(results[0]->places.Of(0), u"未知");
    // With no address left, failure holds the last reason, while failures keeps them all in the
    // order tried.
    EXPECT_EQ(results[1]->failure, "连接被拒绝");
    EXPECT_EQ(results[1]->failures, (std::vector<std::string>{"HTTP 404", "连接被拒绝"}));
    EXPECT_TRUE(results[1]->entries.empty());
    EXPECT_TRUE(NoChildrenWithin10s());
}

// A source's validators reach the server through the module, and what its answer said comes back:
// an unchanged list as notModified with no entries, a changed one with its entries and new
// validators.
TEST(NetworkModule, SourcesAskWithTheirValidatorsAndHearWhetherTheListChanged)
{
    ASSERT_TRUE(NoChildrenWithin10s());
    ScriptedHttpServer server;
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    // The 304 carries a new ETag but no Last-Modified, so the test can tell a validator that was
    // replaced from one that was carried over.
    server.Enqueue(HttpReply(304, "Not Modified", "", "ETag: \"v2\"\r\n"));
    server.Enqueue(HttpReply(200, "OK", "192.0.2.9:8080\n",
                             "ETag: \"v3\"\r\nLast-Modified: Thu, 22 Oct 2015 08:00:00 GMT\r\n"));
    std::vector<SourceRequest> requests = {{ProxyProtocol::Http, server.Url("/unchanged")},
                                           {ProxyProtocol::Http, server.Url("/changed")}};
    requests[0].etag = "\"v1\"";
    requests[0].lastModified = date;
    // Only an ETag for the second source: its lastModified stays empty, and the request must then
    // leave that header out.
    requests[1].etag = "\"v1\"";
    const auto results = FetchInOrder(requests);
    server.Stop();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(results[0]->failure, "");
    EXPECT_TRUE(results[0]->notModified);
    EXPECT_TRUE(results[0]->entries.empty());
    EXPECT_EQ(results[0]->etag, "\"v2\"");
    // The answer named no date, so the one sent with the request comes back and can be used again
    // next time.
    EXPECT_EQ(results[0]->lastModified, date);
    EXPECT_EQ(results[1]->failure, "");
    EXPECT_FALSE(results[1]->notModified);
    EXPECT_EQ(results[1]->entries,
              (std::vector<SourceEntry>{{ProxyProtocol::Http, "192.0.2.9", 8080, "", ""}}));
    EXPECT_EQ(results[1]->etag, "\"v3\"");
    EXPECT_EQ(results[1]->lastModified, "Thu, 22 Oct 2015 08:00:00 GMT");
    const std::vector<std::string> sent = server.Requests();
    ASSERT_EQ(sent.size(), 2u);
    // The line breaks on both sides make this match a whole header line, quotes included, not a
    // part of a longer one.
    EXPECT_NE(sent[0].find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("\r\nIf-Modified-Since: " + date + "\r\n"), std::string::npos)
        << sent[0];
    EXPECT_NE(sent[1].find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[1].find("If-Modified-Since"), std::string::npos) << sent[1];
    EXPECT_TRUE(NoChildrenWithin10s());
}

// A program started with its standard output and error closed must not hand those numbers to
// a channel: its own warnings would go into the module's stream.
TEST(NetworkModule, ClosedStandardDescriptorsAreMadeValidBeforeAnyChannel)
{
    // Done in a child process because closing descriptors 1 and 2 here would cut off the test
    // program's own output.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // only async-signal-safe calls here
        ::close(1);
        ::close(2);
        MakeStandardDescriptorsValid();
        int ends[2];
        // readlink() writes no terminating zero. The array starts zeroed and one byte is held
        // back, so the text ends properly for the string_view below.
        char target[32] = {};
        // F_GETFD fails on a closed descriptor. A new descriptor takes the lowest free number, so
        // if 1 and 2 were still closed the socket pair could land on them; both ends above 2 show
        // that 0 to 2 are taken.
        const bool valid = ::fcntl(1, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0 &&
                           ::readlink("/proc/self/fd/2", target, sizeof target - 1) > 0 &&
                           std::string_view(target) == "/dev/null" &&
                           ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 && ends[0] > 2 &&
                           ends[1] > 2;
        ::_exit(valid ? 0 : 1);
    }
    int status = 0;
    // This also reaps the child, which would otherwise still be listed by Children() in later
    // tests.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child killed by a signal
    // fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Without a usable module: no file there, a file that is no program, a program that is not the
// module, a module of another version.
class WithoutModule : public testing::TestWithParam<const char*>
{
protected:
    // Points the program at one of four unusable modules. The text file is made for each of them,
    // though only one case starts it; the missing case uses its folder with a name not created
    // here.
    void SetUp() override
    {
        notAProgram = std::filesystem::temp_directory_path() /
                      ("quillbox-not-a-module-" + std::to_string(::getpid()));
        std::ofstream(notAProgram) << "not a program\n";
        // Owner rights include execute, so starting the file fails because of its content and not
        // because of its permissions.
        std::filesystem::permissions(notAProgram, std::filesystem::perms::owner_all);
        const std::string which = GetParam();
        OverrideNetworkModulePathForTesting(
            which == "missing"         ? (notAProgram.parent_path() / "quillbox-no-such").string()
            : which == "not-a-program" ? notAProgram.string()
            : which == "other-program" ? std::string("/bin/true")
                                       : std::string(kOtherVersionNetworkModule));
    }
    // Runs even when the test body failed, so later tests find the built module again.
    void TearDown() override
    {
        OverrideNetworkModulePathForTesting(kBuiltNetworkModule);
        std::filesystem::remove(notAProgram);
    }
    std::filesystem::path notAProgram;
};

TEST_P(WithoutModule, EveryFetchFailsWithoutARequest)
{
    ScriptedHttpServer server;
    // Queued but not to be used while the module is unusable; the last fetch of the test takes it.
    server.Enqueue(HttpReply(200, "OK", "page"));
    try {
        HttpClient().Get(server.Url("/"));
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::Other);
    }
    EXPECT_THROW(HostHeaderValue(server.Url("/")), HttpError);
    // No connection at all: the program does not fall back to fetching the page itself.
    EXPECT_EQ(server.ConnectionCount(), 0u);

    // A program that did start, such as /bin/true, must also have ended and been reaped.
    EXPECT_TRUE(NoChildrenWithin10s());

    // Once the module is in place, the next fetch starts it.
    OverrideNetworkModulePathForTesting(kBuiltNetworkModule);
    EXPECT_EQ(HttpClient().Get(server.Url("/")), u"page");
}

TEST_P(WithoutModule, ACheckReportsEveryEntryAsFailedForThatReason)
{
    ProxyChecker checker("http://127.0.0.1:9/");
    Collector collector;
    checker.Start(ProxyProtocol::Socks5, {Loopback(1), Loopback(2), Loopback(3)},
                  collector.OnResult(), collector.OnFinished());
    const auto results = collector.WaitFinished();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    // Here the order is checked as well: the failures come in list order, each with its entry's
    // own index.
    for (std::size_t i = 0; i < results->size(); ++i) {
        EXPECT_EQ((*results)[i].index, i);
        EXPECT_EQ((*results)[i].failure, CheckFailure::NoNetworkModule);
        EXPECT_EQ(ReasonText((*results)[i]), u"网络模块不可用");
    }
    EXPECT_FALSE(collector.Stopped());
    // Stop() on a check that has already ended must return, and after it Running() is false at
    // once, with no polling.
    checker.Stop();
    EXPECT_FALSE(checker.Running());
}

TEST_P(WithoutModule, StopFromAHandlerEndsTheCheckAfterThatResult)
{
    ProxyChecker checker("http://127.0.0.1:9/");
    Collector collector;
    checker.Start(ProxyProtocol::Http, {Loopback(1), Loopback(2), Loopback(3)},
                  collector.OnResult([&checker] { checker.Stop(); }), collector.OnFinished());
    const auto results = collector.WaitFinished();
    ASSERT_TRUE(results);
    // All three entries would fail for the same reason, yet they are reported one by one, and a
    // stop made in the first handler holds back the other two.
    EXPECT_EQ(results->size(), 1u);
    EXPECT_TRUE(collector.Stopped());
}

INSTANTIATE_TEST_SUITE_P(Module, WithoutModule,
                         testing::Values("missing", "not-a-program", "other-program",
                                         "other-version"),
                         [](const auto& param) {
                             // GoogleTest does not accept hyphens in test names, so they are
                             // dropped: "not-a-program" becomes "notaprogram". The shortened names
                             // must stay distinct.
                             std::string name = param.param;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
