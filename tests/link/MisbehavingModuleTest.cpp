// A module that misbehaves (stalls within a frame, greets slowly or not at all, answers out of
// turn, ignores the hang-up, claims a huge frame) never holds the caller: a fetch returns soon
// after its cancel or its deadline, a check's Stop() returns at once, the process is gone after,
// and memory follows the bytes that arrived, not the ones a header claims.
#include "BuiltNetworkModule.h"
#include "HttpClient.h"
#include "ModuleTestSupport.h"
#include "ProxyChecker.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace module_test;
using Clock = std::chrono::steady_clock;

// Where no one listens: the stand-in never fetches anything.
constexpr const char* kAnyUrl = "http://127.0.0.1:9/";

// The test program's peak resident memory in KiB since the last ResetPeakMemory().
long PeakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::smatch match;
    static const std::regex peak(R"(VmHWM:\s+(\d+) kB)");
    while (std::getline(status, line)) {
        if (std::regex_search(line, match, peak))
            return std::stol(match[1]);
    }
    return -1;
}

void ResetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// "half-greeting" -> "halfgreeting": a test name.
std::string ParamName(const testing::TestParamInfo<const char*>& param)
{
    std::string name = param.param;
    std::erase(name, '-');
    return name;
}

class Misbehaving : public testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(NoChildrenWithin10s()); // a module kept by an earlier test has gone
        ::setenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR", GetParam(), 1);
        OverrideNetworkModulePathForTesting(kMisbehavingNetworkModule);
    }
    void TearDown() override
    {
        OverrideNetworkModulePathForTesting(kBuiltNetworkModule);
        ::unsetenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR");
    }
    static CheckLimits ShortLimits() { return CheckLimits{500ms, 1000ms, 4}; }
};

TEST_P(Misbehaving, AFetchEndsSoonAfterItsCancelWithTheModuleGoneAndLittleMemory)
{
    ResetPeakMemory();
    const long peakBefore = PeakMemoryKiB();
    std::atomic<bool> cancel = false;
    std::optional<Clock::time_point> returned;
    std::optional<HttpError::Kind> failed;
    std::thread fetch([&] {
        try {
            HttpClient().Get(kAnyUrl, &cancel);
        } catch (const HttpError& error) {
            failed = error.kind();
        }
        returned = Clock::now();
    });
    std::this_thread::sleep_for(500ms);
    const Clock::time_point cancelled = Clock::now();
    cancel = true;
    fetch.join();
    ASSERT_TRUE(returned);
    EXPECT_LT(*returned - cancelled, 1s);
    EXPECT_EQ(failed, HttpError::Kind::Other);
    EXPECT_TRUE(Children().empty()) << "the module outlived the fetch";
    EXPECT_LT(PeakMemoryKiB() - peakBefore, 8 * 1024) << "KiB more at the peak";
}

TEST_P(Misbehaving, StoppingACheckReturnsAtOnceWithTheModuleGone)
{
    ProxyChecker checker(kAnyUrl, ShortLimits());
    Collector collector;
    checker.Start(ProxyProtocol::Http, {Loopback(1), Loopback(2)}, collector.OnResult(),
                  collector.OnFinished());
    std::this_thread::sleep_for(500ms);
    const Clock::time_point stopping = Clock::now();
    checker.Stop();
    EXPECT_LT(Clock::now() - stopping, 200ms);
    EXPECT_TRUE(Children().empty()) << "the module outlived Stop()";
    const auto results = collector.WaitFinished();
    ASSERT_TRUE(results);
    // Stopped with nothing found, or ended by itself before: then each entry has its error.
    if (!collector.Stopped()) {
        ASSERT_EQ(results->size(), 2u);
        for (const CheckResult& result : *results)
            EXPECT_EQ(result.failure, CheckFailure::NetworkError);
    } else {
        EXPECT_TRUE(results->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Module, Misbehaving,
                         testing::Values("half-greeting", "slow-greeting", "half-answer-header",
                                         "wrong-kind", "finished-then-ignore", "huge-header",
                                         "large-claim"),
                         ParamName);

// The cases where the module's answer shows it out of step, or where it stays quiet past the
// check's own time-out: the check ends by itself, every entry a network error, the module gone.
class MisbehavingAnswer : public Misbehaving
{
};

TEST_P(MisbehavingAnswer, ACheckEndsByItselfWithEveryEntryFailed)
{
    ProxyChecker checker(kAnyUrl, ShortLimits());
    Collector collector;
    checker.Start(ProxyProtocol::Socks5, {Loopback(1), Loopback(2), Loopback(3)},
                  collector.OnResult(), collector.OnFinished());
    const auto results = collector.WaitFinished();
    ASSERT_TRUE(results);
    EXPECT_FALSE(collector.Stopped());
    ASSERT_EQ(results->size(), 3u);
    for (const CheckResult& result : *results)
        EXPECT_EQ(result.failure, CheckFailure::NetworkError);
    EXPECT_TRUE(Children().empty()) << "the module outlived the check";
}

INSTANTIATE_TEST_SUITE_P(Module, MisbehavingAnswer,
                         testing::Values("half-answer-header", "wrong-kind", "finished-then-ignore",
                                         "huge-header", "large-claim"),
                         ParamName);

class MisbehavingFetch : public Misbehaving
{
};

// No cancel: the fetch's own deadline (its time-out and a grace) ends the wait within a frame.
TEST_P(MisbehavingFetch, AFetchEndsByItsDeadline)
{
    HttpLimits limits;
    limits.totalTimeout = 1000ms;
    const Clock::time_point started = Clock::now();
    try {
        HttpClient(limits).Get(kAnyUrl);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::Timeout) << error.what();
    }
    EXPECT_LT(Clock::now() - started, 1000ms + 5s + 1s);
    EXPECT_TRUE(Children().empty());
}

INSTANTIATE_TEST_SUITE_P(Module, MisbehavingFetch,
                         testing::Values("half-answer-header", "large-claim"), ParamName);

// A module that answers a Get out of turn is given up and the next fetch gets one of its own.
TEST(MisbehavingModule, AnAnswerOutOfTurnIsNotReadAsTheNextFetchsPage)
{
    ASSERT_TRUE(NoChildrenWithin10s());
    ::setenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR", "finished-then-ignore", 1);
    OverrideNetworkModulePathForTesting(kMisbehavingNetworkModule);
    EXPECT_THROW(HttpClient().Get(kAnyUrl), HttpError);
    EXPECT_TRUE(Children().empty());
    EXPECT_THROW(HostHeaderValue(kAnyUrl), HttpError);
    EXPECT_TRUE(Children().empty());
    OverrideNetworkModulePathForTesting(kBuiltNetworkModule);
    ::unsetenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR");
    EXPECT_EQ(HostHeaderValue(kAnyUrl), "127.0.0.1:9");
}

} // namespace
