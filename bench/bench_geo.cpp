// The location lookup as the network module does it for the list sources' entries: the offline
// database opened and indexed once, then 200,000 addresses (random over the whole IPv4 space,
// from a fixed seed, as text like the entries) turned into their location text.
//
// Time: the lookups of all 200,000 addresses, in 5 rounds, the best per address (the first round
// pays the AS names' first reads); after each round the database's read pages are dropped, as
// the module does after each source. Memory: VmRSS of the process before the database is opened
// and after the last round, the growth being what the module holds for the database; the
// largest VmRSS (VmHWM) while indexing is printed beside it, as the moment the whole file is
// read once.
#include "GeoDatabase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kAddresses = 200000;
constexpr int kRounds = 5;

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

} // namespace

int main()
{
    std::mt19937 random(26);
    std::vector<std::string> addresses;
    addresses.reserve(kAddresses);
    for (std::size_t i = 0; i < kAddresses; ++i) {
        const std::uint32_t a = random();
        addresses.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                            std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
    }

    const long before = StatusKiB("VmRSS");
    const Clock::time_point opening = Clock::now();
    GeoDatabase database;
    const double openSeconds = std::chrono::duration<double>(Clock::now() - opening).count();
    const long peak = StatusKiB("VmHWM");
    if (!database.Opened()) {
        std::fprintf(stderr, "geo: no database at %s\n", GeoDatabase::kDefaultPath);
        return 1;
    }

    double best = 1e18;
    std::size_t placed = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t known = 0;
        const Clock::time_point start = Clock::now();
        for (const std::string& address : addresses)
            known += database.LocationText(address) != "未知" ? 1 : 0;
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kAddresses;
        best = std::min(best, ns);
        placed = known;
        database.DropReadPages(); // as the module does after each source
    }
    const long after = StatusKiB("VmRSS");

    std::printf("geo open: %.2f s (indexing the IPv4 networks), peak VmRSS +%.1f MiB meanwhile\n",
                openSeconds, (peak - before) / 1024.0);
    std::printf("geo lookup: %.0f ns per entry (%zu addresses, %zu placed, best of %d)\n", best,
                kAddresses, placed, kRounds);
    std::printf("geo memory: %.1f MiB\n", (after - before) / 1024.0);
    const bool ok = best <= 1000 && after - before <= 8 * 1024;
    std::printf("geo targets (<= 1000 ns, <= 8 MiB): %s\n", ok ? "met" : "MISSED");
    return 0;
}
