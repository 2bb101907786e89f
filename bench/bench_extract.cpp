// The list cleanup on generated pages, each beside one plain copy (memcpy) of the same page.
//
// Figures that hold still on a shared machine: every page is generated once, up front, from a
// fixed seed and stays in memory for all repetitions; both sides are warmed up; then cleanup and
// copy take turns for many rounds, each round timing a batch long enough for the clock, and the
// minimum and the median per run of each side are printed with their ratios. The last ratio is
// the median of each round's cleanup over the copy right behind it: both see the same load.
// The bench stays on the processor it started on and names it: on a virtual machine two
// processors can at times differ by half in what the cleanup gets done (seen here, while the copy
// ran alike on both), and a run that moved between them would mix the two.
#include "ExtractProxyList.h"

#include <QuillboxSettings.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 31;                 // timed rounds per page and side
constexpr double kBatchMicroseconds = 3000; // each timed batch runs at least this long
constexpr int kWarmUpBatches = 3;

std::u16string Ascii(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// A page as a list site prints it: head, navigation, the article with its entries, a footer.
std::u16string RealisticPage(std::size_t bytes)
{
    std::mt19937 random(42);
    const char* types[] = {"HTTP", "HTTPS", "SOCKS4", "SOCKS5"};
    const std::u16string locations[] = {u"北京 电信", u"上海 联通", u"Example City",
                                        std::u16string(settings::SourceBrandText) + u" 节点"};
    std::u16string page = u"<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Free "
                          u"proxies</title></head>\r\n<body><nav><a href=\"/\">Home</a></nav>\r\n"
                          u"<article>\r\n<ul>\r\n";
    const std::size_t units = bytes / sizeof(char16_t);
    while (page.size() + 64 < units) {
        page += Ascii("  <li><div class=\"ip\">198.51.100." + std::to_string(random() % 256) +
                      "</div><div class=\"port\">" + std::to_string(1024 + random() % 60000) +
                      "</div><div class=\"type\">" + types[random() % 4] +
                      "</div><div class=\"addr\">");
        page += locations[random() % 4];
        page += u"</div></li>\r\n";
    }
    page += u"</ul>\r\n</article>\r\n<footer>(c)</footer></body></html>\r\n";
    return page;
}

// A hostile page: nothing but the texts the cleanup searches for, back to back.
std::u16string HostilePage(std::size_t bytes)
{
    const std::u16string pieces = u"<li><div class=\"ip\"></div>\r\n<ul></ul><article>" +
                                  std::u16string(settings::SourceBrandText) +
                                  u"<div class=\"port\"><div class=\"type\"><div "
                                  u"class=\"addr\"></li>";
    std::u16string page = u"<article>";
    while ((page.size() + pieces.size()) * sizeof(char16_t) < bytes - 32)
        page += pieces;
    page += u"</article>";
    return page;
}

struct Page
{
    const char* name;
    std::u16string text;
};

// Microseconds per run of `run`, over a batch of `count` runs.
template <typename Run> double TimeBatch(const Run& run, int count)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        run();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Enough runs per batch for the batch to last kBatchMicroseconds.
template <typename Run> int BatchSize(const Run& run)
{
    const double once = std::max(TimeBatch(run, 1), 0.01);
    return std::max(1, int(kBatchMicroseconds / once));
}

struct Figures
{
    double min;
    double median;
};

Figures Summarise(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

} // namespace

int main()
{
    // Generated once and kept: every round reads the very same bytes.
    const std::vector<Page> pages = {
        {"realistic/64KiB", RealisticPage(64 << 10)},
        {"realistic/1MiB", RealisticPage(1 << 20)},
        {"realistic/16MiB", RealisticPage(16 << 20)},
        {"hostile/16MiB", HostilePage(16 << 20)},
    };

    const int processor = sched_getcpu();
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(processor, &only);
    const bool pinned = sched_setaffinity(0, sizeof only, &only) == 0;
    std::printf("on processor %d%s\n", processor, pinned ? "" : " (not held there)");
    std::printf(
        "Cleanup time / copy time of the same page (target: realistic/1MiB <= 5x, "
        "moonshot 3x; growth linear)\n%d rounds in turns, each a batch of >= %.0f ms per side\n",
        kRounds, kBatchMicroseconds / 1000);
    std::printf("  %-16s %21s %21s %22s %9s\n", "page", "cleanup min/median", "copy min/median",
                "ratio min/med/rounds", "MB/s med");
    for (const Page& page : pages) {
        const std::size_t bytes = page.text.size() * sizeof(char16_t);
        std::vector<char16_t> target(page.text.size());
        const auto extract = [&] {
            benchmark::DoNotOptimize(ExtractProxyList(page.text));
        };
        const auto copy = [&] {
            std::memcpy(target.data(), page.text.data(), bytes);
            benchmark::ClobberMemory();
        };

        for (int i = 0; i < kWarmUpBatches; ++i) {
            TimeBatch(extract, 1);
            TimeBatch(copy, 1);
        }
        const int extractBatch = BatchSize(extract);
        const int copyBatch = BatchSize(copy);
        std::vector<double> extractTimes;
        std::vector<double> copyTimes;
        std::vector<double> roundRatios;
        for (int round = 0; round < kRounds; ++round) {
            extractTimes.push_back(TimeBatch(extract, extractBatch));
            copyTimes.push_back(TimeBatch(copy, copyBatch));
            roundRatios.push_back(extractTimes.back() / copyTimes.back());
        }
        const Figures cleanup = Summarise(extractTimes);
        const Figures copied = Summarise(copyTimes);
        std::printf("  %-16s %9.1f/%9.1f us %9.2f/%9.2f us %6.2fx/%6.2fx/%6.2fx %9.0f\n", page.name,
                    cleanup.min, cleanup.median, copied.min, copied.median,
                    cleanup.min / copied.min, cleanup.median / copied.median,
                    Summarise(roundRatios).median, double(bytes) / cleanup.median);
    }
    return 0;
}
