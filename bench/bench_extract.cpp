// The list cleanup on generated pages, each beside one plain copy (memcpy) of the same page.
// Prints throughput per benchmark and, at the end, the time of each cleanup as a ratio to its copy.
#include "ExtractProxyList.h"

#include <QuillboxSettings.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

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

const std::u16string& Page(const std::string& name)
{
    static std::map<std::string, std::u16string> pages;
    auto found = pages.find(name);
    if (found != pages.end())
        return found->second;
    std::u16string page;
    if (name == "realistic/64KiB")
        page = RealisticPage(64 << 10);
    else if (name == "realistic/1MiB")
        page = RealisticPage(1 << 20);
    else if (name == "realistic/16MiB")
        page = RealisticPage(16 << 20);
    else
        page = HostilePage(16 << 20);
    return pages.emplace(name, std::move(page)).first->second;
}

void Extract(benchmark::State& state, const std::string& name)
{
    const std::u16string& page = Page(name);
    for (auto _ : state)
        benchmark::DoNotOptimize(ExtractProxyList(page));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size() * 2));
}

void Copy(benchmark::State& state, const std::string& name)
{
    const std::u16string& page = Page(name);
    std::vector<char16_t> target(page.size());
    for (auto _ : state) {
        std::memcpy(target.data(), page.data(), page.size() * sizeof(char16_t));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size() * 2));
}

// Collects the real time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void PrintRatios() const
    {
        std::cout << "\nCleanup time / copy time (target: realistic/1MiB <= 8x; growth linear)\n";
        for (const char* page :
             {"realistic/64KiB", "realistic/1MiB", "realistic/16MiB", "hostile/16MiB"}) {
            const auto extract = times_.find(std::string("Extract/") + page);
            const auto copy = times_.find(std::string("Copy/") + page);
            if (extract != times_.end() && copy != times_.end() && copy->second > 0)
                std::cout << "  " << page << ": " << extract->second / copy->second << "x\n";
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv)
{
    for (const char* page :
         {"realistic/64KiB", "realistic/1MiB", "realistic/16MiB", "hostile/16MiB"}) {
        const std::string name = page;
        benchmark::RegisterBenchmark(("Extract/" + name).c_str(), Extract, name)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Copy/" + name).c_str(), Copy, name)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
