// Fetch-all (three Gets, decoding, cleanup) against the sample list site on loopback, beside the
// curl command-line tool fetching the same three pages one after another. The two take turns for
// several rounds; the medians give the ratio (ours / curl). curl's time includes its own start, as
// a user running it would see.
//
// Built twice: bench_fetch_all drives the HTTP client in process; bench_fetch_all_module goes
// through the network module process as the program does, each round starting the module anew
// (as a click does once the module of the last one has ended).
#include "BenchProcesses.h"
#include "ExtractProxyList.h"
#include "HttpClient.h"
#if defined(QUILLBOX_FETCH_THROUGH_MODULE)
#include "IdleNetworkModule.h"
#include "NetworkModuleProcess.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kPaths[] = {"/proxy/index.php", "/proxy/socks4.php", "/proxy/socks5.php"};

} // namespace

int main(int argc, char** argv)
{
    const std::string site = argc > 1 ? argv[1] : QUILLBOX_SOURCE_DIR "/tools/sample-list-site.py";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

#if defined(QUILLBOX_FETCH_THROUGH_MODULE)
    OverrideNetworkModulePathForTesting(QUILLBOX_FETCH_THROUGH_MODULE);
    const char* const ours_are = "through the network module";
    const char* const target = "for reference: the module's start is in it, as curl's is";
#else
    const char* const ours_are = "in process";
    const char* const target = "target <= 1.0";
#endif
    const std::uint16_t port = FreePort();
    const pid_t server = StartSampleSite(site, port);
    if (server < 0) {
        std::fprintf(stderr, "cannot start %s\n", site.c_str());
        return 1;
    }

    std::vector<std::string> urls;
    for (const char* path : kPaths)
        urls.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    // A new connection for each page, as the client makes: on a reused connection this server's
    // two writes per answer meet Nagle and delayed ACKs, which would time the kernel, not curl.
    std::vector<std::string> curl = {"curl",   "--silent", "--show-error",
                                     "--fail", "--header", "Connection: close"};
    for (const auto& url : urls) {
        curl.push_back("--output");
        curl.push_back("/dev/null");
        curl.push_back(url);
    }

    std::vector<double> inProcess, byCurl;
    std::size_t characters = 0;
    int failures = 0;
    for (int round = 0; round <= rounds; ++round) { // round 0 warms both up and is not counted
        auto start = Clock::now();
        try {
            for (const auto& url : urls)
                characters += ExtractProxyList(HttpClient().Get(url)).size();
        } catch (const HttpError& e) {
            std::fprintf(stderr, "fetch failed: %s\n", e.what());
            ++failures;
        }
        const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
#if defined(QUILLBOX_FETCH_THROUGH_MODULE)
        IdleNetworkModule::Shared().EndNow();
#endif

        start = Clock::now();
        const pid_t pid = Spawn(curl);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            ++failures;
        const double theirs =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (round > 0) {
            inProcess.push_back(ours);
            byCurl.push_back(theirs);
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);

    if (failures != 0 || characters == 0) {
        std::fprintf(stderr, "%d failed fetches\n", failures);
        return 1;
    }
    const double ours = Median(inProcess), theirs = Median(byCurl);
    std::printf("fetch-all, median of %d rounds: %s %.2f ms, curl %.2f ms\n", rounds, ours_are,
                ours, theirs);
    std::printf("ratio fetch-all %s / curl: %.2f (%s)\n", ours_are, ours / theirs, target);
    return 0;
}
