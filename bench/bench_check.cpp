// The proxy check on 1,000 entries: 100 through working local proxies (microsocks and tinyproxy,
// started here), 700 on a refusing port, 200 on a port that accepts and never answers, mixed
// through the list; time-outs of 1 s, 64 transfers at once. The silent entries set a floor:
// ceil(200 / 64) rounds of 1 s. The judge is on, as in the product: a loopback judge, asked once
// directly and once through each working proxy (whose requests leave from 127.0.0.2). Printed:
// the wall time against that floor, and the CPU time of the process over the check as a share of
// the wall time.
#include "BenchProcesses.h"
#include "JudgeServer.h"
#include "OpenFileLimit.h"
#include "ProxyChecker.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorking = 100;
constexpr std::size_t kRefused = 700;
constexpr std::size_t kSilent = 200;
constexpr std::size_t kEntries = kWorking + kRefused + kSilent;
constexpr std::size_t kConcurrent = 64;
constexpr auto kTimeout = 1000ms;
constexpr int kRounds = 3;

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return t.tv_sec + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t OpenFiles()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

long PeakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Round
{
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::map<std::u16string, std::size_t> reasons;
    std::size_t httpsSupported = 0;
    std::size_t elite = 0; // working proxies the judge found 高匿
};

std::string Utf8(const std::u16string& text)
{
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Runs a check to its end; onResult sees each result under a lock.
void CheckToEnd(ProxyChecker& checker, ProxyProtocol protocol, std::vector<ProxyEntry> entries,
                const std::function<void(const CheckResult&)>& onResult)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    checker.Start(
        protocol, std::move(entries),
        [&](const CheckResult& result) {
            const std::lock_guard lock(mutex);
            onResult(result);
        },
        [&](const CheckEnd&) {
            const std::lock_guard lock(mutex);
            done = true;
            finished.notify_all();
        });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
}

// One check of the mixed list through `proxyPort` with `protocol`.
// An HTTPS page on loopback (Python's threaded server, a certificate of a test CA made here), for
// the HTTPS try through the working HTTP proxies.
struct HttpsTarget
{
    std::string url;
    std::string caFile;
    pid_t server = -1;
    std::string folder;

    bool Start()
    {
        char pattern[] = "/tmp/quillbox-bench-tls.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return false;
        folder = pattern;
        const std::string certs =
            "bash '" QUILLBOX_SOURCE_DIR "/tests/support/make-test-certs.sh' '" + folder + "'";
        if (std::system(certs.c_str()) != 0)
            return false;
        std::ofstream(folder + "/page.txt") << "<article>\n";
        const std::uint16_t port = bench::FreePort();
        // Threaded, with the handshake in each connection's thread and a deep backlog, as a real
        // site is: a server that takes one connection at a time would queue the tries and time
        // the queue.
        const std::string serve =
            "import http.server, ssl\n"
            "http.server.ThreadingHTTPServer.request_queue_size = 256\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', " +
            std::to_string(port) +
            "), http.server.SimpleHTTPRequestHandler)\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "context.load_cert_chain('good.pem', 'good.key')\n"
            "server.socket = context.wrap_socket(server.socket, server_side=True,\n"
            "                                    do_handshake_on_connect=False)\n"
            "server.serve_forever()\n";
        server = bench::Spawn({"bash", "-c", "cd \"$1\" && exec python3 -c \"$0\"", serve, folder});
        for (int i = 0; server >= 0 && i < 200 && !bench::Answers(port); ++i)
            std::this_thread::sleep_for(25ms);
        url = "https://127.0.0.1:" + std::to_string(port) + "/page.txt";
        caFile = folder + "/ca.pem";
        return server >= 0 && bench::Answers(port);
    }
    ~HttpsTarget()
    {
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
};

Round CheckOnce(ProxyProtocol protocol, std::uint16_t proxyPort, std::uint16_t refusedPort,
                std::uint16_t silentPort, const HttpsTarget* https, const JudgeServer& judge)
{
    // The check address: a 100 KB page, as the list page is, with the text the check looks for
    // near its start; the check reads at most its first 64 KiB.
    ScriptedHttpServer target;
    const std::string page = "<html><body><article>" + std::string(100000, 'x');
    for (std::size_t i = 0; i < kWorking; ++i)
        target.Enqueue(HttpReply(200, "OK", page, "Content-Type: text/html; charset=utf-8\r\n"));

    // Mixed through the list: of every ten, one working, two silent, seven refused.
    std::vector<ProxyEntry> entries;
    for (std::size_t i = 0; i < kEntries; ++i) {
        const std::size_t slot = i % 10;
        const std::uint16_t port = slot == 0                  ? proxyPort
                                   : (slot == 1 || slot == 5) ? silentPort
                                                              : refusedPort;
        entries.push_back(ProxyEntry{"127.0.0.1", port, u"", u""});
    }

    Round round;
    CheckOptions content;
    content.expect = "<article>";
    if (https != nullptr) {
        content.httpsUrl = https->url;
        content.testCaFile = https->caFile;
    }
    content.judgeUrl = judge.Url();
    ProxyChecker checker(target.Url("/proxy/index.php"),
                         CheckLimits{kTimeout, kTimeout, kConcurrent}, content);
    const double cpuBefore = CpuSeconds();
    const auto before = Clock::now();
    CheckToEnd(checker, protocol, std::move(entries), [&](const CheckResult& result) {
        ++round.reasons[result.Working() ? StateText(result) : ReasonText(result)];
        if (result.https == HttpsSupport::Supported)
            ++round.httpsSupported;
        if (result.anonymity == Anonymity::Elite)
            ++round.elite;
    });
    round.wallSeconds = std::chrono::duration<double>(Clock::now() - before).count();
    round.cpuSeconds = CpuSeconds() - cpuBefore;
    return round;
}

bool Expected(const Round& round)
{
    const std::map<std::u16string, std::size_t> expected{
        {u"可用", kWorking}, {u"连接被拒绝", kRefused}, {u"超时", kSilent}};
    return round.reasons == expected;
}

} // namespace

int main()
{
    std::string whyNot;
    // Leaving from 127.0.0.2, so that the judge tells them from the bench itself.
    const auto microsocks =
        ProxyServer::Start(ProxyServerKind::Microsocks, whyNot, "", "127.0.0.2");
    const auto tinyproxy =
        microsocks ? ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "", "127.0.0.2")
                   : nullptr;
    if (!microsocks || !tinyproxy) {
        std::fprintf(stderr, "bench_check: %s\n", whyNot.c_str());
        return 1;
    }
    const RefusingPort refusing;
    const SilentPort silent;
    const JudgeServer judge;
    if (!judge.Listening()) {
        std::fprintf(stderr, "bench_check: no judge on 127.0.0.3\n");
        return 1;
    }
    HttpsTarget https;
    if (!https.Start()) {
        std::fprintf(stderr, "bench_check: no HTTPS target (python3 with a test certificate)\n");
        return 1;
    }

    bool longListComplete = false;
    // Memory on a long list, first, while the peak is still the program's own: 100,000 refused
    // entries. The list itself is the caller's; the check
    // holds at most kConcurrent transfers at once, so the peak grows by little beyond the list.
    {
        constexpr std::size_t kLong = 100000;
        std::vector<ProxyEntry> entries(kLong, ProxyEntry{"127.0.0.1", refusing.port(), u"", u""});
        const long peakBefore = PeakRssKb();
        std::size_t results = 0;
        ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{kTimeout, kTimeout, kConcurrent});
        const auto before = Clock::now();
        CheckToEnd(checker, ProxyProtocol::Socks5, std::move(entries),
                   [&](const CheckResult&) { ++results; });
        const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
        std::printf("long list: %zu refused entries in %.2f s, %zu results; peak RSS %ld kB "
                    "before the check (list built), %ld kB after\n",
                    kLong, seconds, results, peakBefore, PeakRssKb());
        longListComplete = results == kLong;
    }

    // Stop() with 8,192 transfers waiting on a silent proxy (time-outs of 20 s): how long it takes.
    {
        constexpr std::size_t kInFlight = 8192;
        const std::size_t slots = RaiseFileLimitFor(kInFlight);
        const std::size_t filesBefore = OpenFiles();
        ProxyChecker checker("http://127.0.0.1:9/", CheckLimits{20000ms, 20000ms, slots});
        checker.Start(
            ProxyProtocol::Http,
            std::vector<ProxyEntry>(slots + 1000, ProxyEntry{"127.0.0.1", silent.port(), u"", u""}),
            [](const CheckResult&) {}, [](const CheckEnd&) {});
        const auto deadline = Clock::now() + 30s;
        while (OpenFiles() < filesBefore + slots && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        const std::size_t open = OpenFiles() - filesBefore;
        const auto before = Clock::now();
        checker.Stop();
        std::printf("stop: Stop() returned after %.1f ms with %zu transfers open (target 200 ms)\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count(), open);
    }

    const double floorSeconds = static_cast<double>((kSilent + kConcurrent - 1) / kConcurrent) *
                                std::chrono::duration<double>(kTimeout).count();
    std::printf("proxy check: %zu entries (%zu working, %zu refused, %zu never answering, mixed), "
                "time-outs %lld ms, %zu at once; median of %d rounds\n",
                kEntries, kWorking, kRefused, kSilent, static_cast<long long>(kTimeout.count()),
                kConcurrent, kRounds);

    bool allExpected = true;
    const struct
    {
        const char* name;
        ProxyProtocol protocol;
        std::uint16_t port;
    } runs[] = {{"SOCKS5 via microsocks", ProxyProtocol::Socks5, microsocks->port()},
                {"HTTP via tinyproxy", ProxyProtocol::Http, tinyproxy->port()}};
    for (const auto& run : runs) {
        std::vector<Round> rounds;
        for (int i = 0; i < kRounds; ++i) {
            // HTTPS is tried through the working HTTP proxies only, as the product does.
            rounds.push_back(CheckOnce(run.protocol, run.port, refusing.port(), silent.port(),
                                       run.protocol == ProxyProtocol::Http ? &https : nullptr,
                                       judge));
            if (!Expected(rounds.back())) {
                allExpected = false;
                std::printf("  %s, round %d: unexpected results:", run.name, i + 1);
                for (const auto& [reason, count] : rounds.back().reasons)
                    std::printf(" %s %zu", Utf8(reason).c_str(), count);
                std::printf("\n");
            }
        }
        std::sort(rounds.begin(), rounds.end(),
                  [](const Round& a, const Round& b) { return a.wallSeconds < b.wallSeconds; });
        const Round& median = rounds[rounds.size() / 2];
        std::printf(
            "%s: wall %.2f s (rounds %.2f .. %.2f), floor ceil(%zu/%zu) x %.0f s = %.2f s\n",
            run.name, median.wallSeconds, rounds.front().wallSeconds, rounds.back().wallSeconds,
            kSilent, kConcurrent, std::chrono::duration<double>(kTimeout).count(), floorSeconds);
        if (run.protocol == ProxyProtocol::Http) {
            std::printf("  HTTPS through them: %zu of %zu working proxies 支持\n",
                        median.httpsSupported, kWorking);
            allExpected = allExpected && median.httpsSupported == kWorking;
        }
        std::printf("  judge through them: %zu of %zu working proxies 高匿\n", median.elite,
                    kWorking);
        allExpected = allExpected && median.elite == kWorking;
        std::printf("check ratio: %.2f (target <= 1.2)\n", median.wallSeconds / floorSeconds);
        std::printf("check CPU: %.3f s = %.1f%% of the wall time (target < 10%%)\n",
                    median.cpuSeconds, 100.0 * median.cpuSeconds / median.wallSeconds);
    }

    return allExpected && longListComplete ? 0 : 1;
}
