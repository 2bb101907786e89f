// Thirty list sources from the sample list site, each answering after 1 s, fetched as the program
// fetches them (through the network module, at most 8 at once, entries read), beside the curl
// command-line tool fetching the same thirty addresses with --parallel --parallel-max 8. The two
// take turns for a few rounds; the medians give the ratio (ours / curl).
#include "BenchProcesses.h"
#include "NetworkModuleProcess.h"
#include "SourceFetchFront.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    const std::string site = argc > 1 ? argv[1] : QUILLBOX_SOURCE_DIR "/tools/sample-list-site.py";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    constexpr int kSources = 30;
    OverrideNetworkModulePathForTesting(QUILLBOX_NETWORK_MODULE);

    const std::uint16_t port = FreePort();
    const pid_t server = StartSampleSite(site, port);
    if (server < 0) {
        std::fprintf(stderr, "cannot start %s\n", site.c_str());
        return 1;
    }

    std::vector<SourceRequest> requests;
    std::vector<std::string> curl = {"curl",       "--silent",       "--show-error",
                                     "--parallel", "--parallel-max", "8"};
    for (int i = 0; i < kSources; ++i) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                                "/lists/delay/1000/plain.txt?copy=" + std::to_string(i);
        requests.push_back({ProxyProtocol::Http, url});
        curl.insert(curl.end(), {"--output", "/dev/null", url});
    }

    std::vector<double> ours, theirs;
    std::size_t entries = 0;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point started = Clock::now();
        entries = 0;
        FetchSourcesThroughModule(requests, SourceLimits{}, nullptr, [&](SourceResult&& result) {
            failed = failed || !result.failure.empty();
            entries += result.entries.size();
        });
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());

        started = Clock::now();
        const pid_t pid = Spawn(curl);
        int status = 0;
        failed = failed || pid < 0 || waitpid(pid, &status, 0) != pid || status != 0;
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (failed || entries == 0) {
        std::fprintf(stderr, "a fetch failed or found no entries\n");
        return 1;
    }
    std::printf("sources fetch, median of %d rounds: %.0f ms (%zu entries), curl %.0f ms\n", rounds,
                Median(ours), entries, Median(theirs));
    std::printf("sources fetch vs curl: %.2f (target <= 1.1)\n", Median(ours) / Median(theirs));
    return 0;
}
