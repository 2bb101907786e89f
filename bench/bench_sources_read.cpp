// The source reader over 32 MiB of mixed list text, beside one memcpy of the same bytes. The
// reader runs as the network module runs it: a text this long in stretches on the processor's
// threads.
//
// The text is generated once from a fixed seed and kept in memory: plain ip:port lines, proxy
// URLs with and without credentials, JSON objects, HTML table rows, CSV lines and noise (dates,
// version numbers, prose). Reading and copying take turns; each side's best run is kept, as the
// figure least moved by other work on a shared machine. The reader runs on the allocator as the
// program has it: the first call of the process pays the page faults of its entry list (printed
// on a line of its own); from then on the heap holds freed blocks that big (glibc raises its mmap
// threshold to the largest block freed), as in the program reading list after list.
#include "ReadSourceEntries.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = 32u << 20;
constexpr int kRounds = 7;

std::u16string Ascii(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::u16string MixedText()
{
    std::mt19937 random(20261215);
    const auto ip = [&] {
        return std::to_string(1 + random() % 223) + "." + std::to_string(random() % 256) + "." +
               std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
    };
    const auto port = [&] {
        static const int common[] = {80, 8080, 3128, 1080, 443, 8888, 9050};
        return std::to_string(random() % 2 == 0 ? common[random() % 7] : 1 + random() % 65535);
    };
    const char* const schemes[] = {"http", "https", "socks4", "socks5", "socks5h"};

    std::u16string text = u"\uFEFF";
    text.reserve(kTextBytes / sizeof(char16_t) + 256);
    while (text.size() * sizeof(char16_t) < kTextBytes) {
        switch (random() % 8) {
        case 0:
        case 1:
            text += Ascii(ip() + ":" + port() + "\r\n");
            break;
        case 2:
            text += Ascii(std::string(schemes[random() % 5]) + "://" + ip() + ":" + port() + "\n");
            break;
        case 3:
            text += Ascii(std::string(schemes[random() % 5]) + "://user" +
                          std::to_string(random() % 1000) + ":pa%40ss" + "@" + ip() + ":" + port() +
                          "\n");
            break;
        case 4:
            text += Ascii("{\"ip\": \"" + ip() + "\", \"port\": " + port() +
                          ", \"country\": \"US\", \"anonymity\": \"elite\"},\n");
            break;
        case 5:
            text += Ascii("<tr><td>" + ip() + "</td>\r\n  <td class=\"port\">" + port() +
                          "</td><td>HTTP</td><td>");
            text += u"北京 电信</td></tr>\r\n";
            break;
        case 6:
            text += Ascii(ip() + "," + port() + ",SOCKS5,anonymous,DE,2024-05-06\r\n");
            break;
        default:
            text += u"更新于 2024-05-06 12:30:00 — free proxy list v1.2.3.4.5, checked every 10 "
                    u"minutes; see https://lists.example/about for more.\r\n";
        }
    }
    return text;
}

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

template <typename Run> double Seconds(const Run& run)
{
    const Clock::time_point start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    const std::u16string text = MixedText();
    const std::size_t bytes = text.size() * sizeof(char16_t);
    std::vector<char16_t> target(text.size(), u'x'); // touched up front: no page faults timed

    double readFirst = 0;
    long faultsFirst = 0;
    double readBest = 1e9;
    double copyBest = 1e9;
    std::size_t entries = 0;
    for (int round = 0; round < kRounds + 1; ++round) { // round 0 warms both sides up
        const long faults = MinorFaults();
        SourceReading reading; // freed at the end of the round, as the program frees its lists
        const double read =
            Seconds([&] { reading = ReadSourceEntries(text, ProxyProtocol::Http); });
        entries = reading.entries.size();
        benchmark::DoNotOptimize(reading);
        const double copy = Seconds([&] {
            std::memcpy(target.data(), text.data(), bytes);
            benchmark::ClobberMemory();
        });
        if (round == 0) {
            readFirst = read;
            faultsFirst = MinorFaults() - faults;
        } else {
            readBest = std::min(readBest, read);
            copyBest = std::min(copyBest, copy);
        }
    }
    if (entries == 0)
        return 1; // a reader that finds nothing would make any ratio meaningless
    std::printf("sources read: %.2fx memcpy (%.2f ms beside %.3f ms, %zu entries; target <= 6x, "
                "moonshot 4x)\n",
                readBest / copyBest, readBest * 1e3, copyBest * 1e3, entries);
    std::printf(
        "sources read, first call of the process: %.2fx memcpy (%.2f ms, %ld page faults)\n",
        readFirst / copyBest, readFirst * 1e3, faultsFirst);
    return 0;
}
