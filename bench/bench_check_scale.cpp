// The check at the size of real lists, in a simulated internet made here: a network namespace of
// the bench's own where 70% of 20,000 listed hosts drop every packet (an nft rule on
// 127.64.0.0/10), 15% refuse, 5% accept and never answer and 10% are working HTTP proxies (a
// scripted one answering the check page on 2,000 addresses). The list goes through CheckSession
// and the network module as the check window runs it, at the program's default settings, and
// then through `xargs -P 512 curl` for comparison. Needs root for the namespace; says so and
// exits 0 without it.
#include "CheckSession.h"
#include "CheckWindows.h"
#include "HeadServer.h"
#include "NetworkModuleProcess.h"
#include "OpenFileLimit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <queue>
#include <random>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kEntries = 20000;
constexpr std::size_t kDead = kEntries * 70 / 100;
constexpr std::size_t kRefused = kEntries * 15 / 100;
constexpr std::size_t kSilent = kEntries * 5 / 100;
constexpr std::size_t kWorking = kEntries - kDead - kRefused - kSilent;
constexpr std::uint16_t kPort = 8080;
constexpr const char* kPageText = "Quillbox check page";

// 127.<net>.x.y, the n-th address of that /16.
std::string Address(int net, std::size_t n)
{
    return "127." + std::to_string(net) + "." + std::to_string(n / 250) + "." +
           std::to_string(n % 250 + 1);
}

// The least time any check can take over these entries in this order with `slotCount` at once,
// when only the time-outs cost: each entry takes the next free slot, a dead host holds it for the
// connect time-out, a silent one for the whole time-out, the rest for nothing. Below the even
// spread (all hosts' time-outs over all slots) by the last round of time-outs, which no order
// avoids without knowing beforehand which hosts are dead.
double ListOrderFloor(const std::vector<ProxyEntry>& entries, std::size_t slotCount,
                      double connectSeconds, double totalSeconds)
{
    std::priority_queue<double, std::vector<double>, std::greater<>> freeAt;
    for (std::size_t i = 0; i < slotCount; ++i)
        freeAt.push(0);
    double end = 0;
    for (const ProxyEntry& entry : entries) {
        const double cost = entry.host.starts_with("127.64.")  ? connectSeconds
                            : entry.host.starts_with("127.2.") ? totalSeconds
                                                               : 0;
        const double done = freeAt.top() + cost;
        freeAt.pop();
        freeAt.push(done);
        end = std::max(end, done);
    }
    return end;
}

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespace: loopback up, the dead hosts' range dropped.
std::string MakeSimulatedInternet()
{
    if (::geteuid() != 0)
        return "needs root to make a network namespace";
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (!Run("ip link set lo up"))
        return "ip link set lo up failed (iproute2)";
    if (!Run("nft add table inet quillbox_bench") ||
        !Run("nft 'add chain inet quillbox_bench in { type filter hook input priority 0; }'") ||
        !Run("nft add rule inet quillbox_bench in ip daddr 127.64.0.0/10 drop"))
        return "nft failed (nftables)";
    return {};
}

int ListenOn(const std::string& address, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kPort);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, backlog) != 0) {
        std::perror(address.c_str());
        std::exit(1);
    }
    return fd;
}

// Working proxies: each listener answers every request with the check page and closes, as a
// proxy that fetched it would.
class AnsweringProxies
{
public:
    explicit AnsweringProxies(std::size_t count)
        : answer_(Answer()),
          server_(Listeners(count), [this](std::size_t, const std::string&) { return answer_; })
    {}

private:
    static std::string Answer()
    {
        const std::string body = std::string(kPageText) + "\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    static std::vector<int> Listeners(std::size_t count)
    {
        std::vector<int> listeners;
        for (std::size_t i = 0; i < count; ++i)
            listeners.push_back(ListenOn(Address(3, i), 64));
        return listeners;
    }

    const std::string answer_;
    bench::HeadServer server_;
};

struct Figures
{
    double seconds = 0;
    std::size_t working = 0;
    double cpuSeconds = 0;
    long peakKb = 0;
    double allWorkingAfter = 0;                    // when the last working entry was found
    std::map<std::u16string, std::size_t> reasons; // of the entries that did not work
};

double ChildrenCpu()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ChildrenPeakKb()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// One check as the window runs it; the module is this process's child and is reaped when the
// check ends, so its CPU and peak show in RUSAGE_CHILDREN.
Figures CheckThroughTheModule(const CheckSetup& setup, const std::vector<ProxyEntry>& entries)
{
    Figures figures;
    CheckSession session(setup.checkUrl, setup.limits);
    session.SetSetup(setup);
    QElapsedTimer clock;
    QObject::connect(&session, &CheckSession::resultsArrived, &session,
                     [&](const std::vector<CheckResult>& results) {
                         for (const CheckResult& result : results) {
                             if (!result.Working())
                                 ++figures.reasons[ReasonText(result)];
                             if (result.Working()) {
                                 ++figures.working;
                                 figures.allWorkingAfter = double(clock.elapsed()) / 1000.0;
                             }
                         }
                     });
    QObject::connect(&session, &CheckSession::finished, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        std::fprintf(stderr, "bench_check_scale: the check took over 10 minutes\n");
        QCoreApplication::exit(1);
    });
    watchdog.start(600000);
    const double cpuBefore = ChildrenCpu();
    clock.start();
    session.Start(ProxyProtocol::Http, entries);
    if (QCoreApplication::exec() != 0)
        std::exit(1);
    figures.seconds = double(clock.elapsed()) / 1000.0;
    figures.cpuSeconds = ChildrenCpu() - cpuBefore;
    figures.peakKb = ChildrenPeakKb();
    return figures;
}

Figures CheckThroughCurl(const std::vector<ProxyEntry>& entries, const CheckSetup& setup,
                         const std::filesystem::path& folder)
{
    const std::filesystem::path list = folder / "proxies.txt";
    const std::filesystem::path codes = folder / "codes.txt";
    {
        std::ofstream out(list);
        for (const ProxyEntry& entry : entries)
            out << "http://" << entry.host << ':' << entry.port << '\n';
    }
    const std::string command =
        "xargs -P 512 -I{} curl -s -o /dev/null -w '%{http_code}\\n' --connect-timeout " +
        std::to_string(setup.limits.connectTimeout.count() / 1000) + " -m " +
        std::to_string(setup.limits.totalTimeout.count() / 1000) + " -x {} '" + setup.checkUrl +
        "' < '" + list.string() + "' > '" + codes.string() + "' 2>/dev/null";
    Figures figures;
    const double cpuBefore = ChildrenCpu();
    QElapsedTimer clock;
    clock.start();
    (void)std::system(command.c_str());
    figures.seconds = double(clock.elapsed()) / 1000.0;
    figures.cpuSeconds = ChildrenCpu() - cpuBefore;
    std::ifstream in(codes);
    for (std::string code; std::getline(in, code);)
        figures.working += code == "200" ? 1 : 0;
    return figures;
}

std::string Utf8(std::u16string_view text)
{
    return QString::fromStdU16String(std::u16string(text)).toStdString();
}

void PrintReasons(const Figures& figures)
{
    std::printf("  not working:");
    for (const auto& [reason, count] : figures.reasons)
        std::printf(" %s %zu", Utf8(reason).c_str(), count);
    std::printf(" (expected: 连接被拒绝 %zu, 超时 %zu)\n", kRefused, kDead + kSilent);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF,
                 0); // each figure as it comes: the whole run takes minutes
    if (const std::string whyNot = MakeSimulatedInternet(); !whyNot.empty()) {
        std::printf("check scale: not run: %s (run `make bench` as root, as CI does)\n",
                    whyNot.c_str());
        return 0;
    }
    // The state and the settings of a first start: no history, the defaults.
    char pattern[] = "/tmp/quillbox-bench-scale.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::filesystem::path folder = pattern;
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    QCoreApplication app(argc, argv);
    OverrideNetworkModulePathForTesting(QUILLBOX_NETWORK_MODULE);
    // The bench's own listeners and the curl comparison need files too.
    RaiseFileLimitFor(kWorking + kSilent + 1024);

    std::vector<ProxyEntry> entries;
    for (std::size_t i = 0; i < kDead; ++i)
        entries.push_back(ProxyEntry{Address(64, i), kPort, u"HTTP", u""});
    for (std::size_t i = 0; i < kRefused; ++i)
        entries.push_back(ProxyEntry{Address(1, i), kPort, u"HTTP", u""});
    std::vector<int> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
        silent.push_back(ListenOn(Address(2, i), 4)); // the kernel accepts; nobody answers
        entries.push_back(ProxyEntry{Address(2, i), kPort, u"HTTP", u""});
    }
    const AnsweringProxies working(kWorking);
    for (std::size_t i = 0; i < kWorking; ++i)
        entries.push_back(ProxyEntry{Address(3, i), kPort, u"HTTP", u""});
    std::shuffle(entries.begin(), entries.end(), std::mt19937(20261215));

    CheckSetup setup = CheckSetupFromSettingsFile();
    setup.options.expect = kPageText;
    // For measuring other slot counts than the default (the default is what `make bench` shows).
    if (const char* parallel = std::getenv("QUILLBOX_BENCH_PARALLEL"))
        setup.limits.maxConcurrent = std::size_t(std::atoi(parallel));
    const std::size_t slotCount = SlotsWithinHardLimit(setup.limits.maxConcurrent);
    const double floorSeconds = (double(kDead) * double(setup.limits.connectTimeout.count()) +
                                 double(kSilent) * double(setup.limits.totalTimeout.count())) /
                                1000.0 / double(slotCount);
    const double orderFloor =
        ListOrderFloor(entries, slotCount, setup.limits.connectTimeout.count() / 1000.0,
                       setup.limits.totalTimeout.count() / 1000.0);

    const Figures module = CheckThroughTheModule(setup, entries);
    PrintReasons(module);
    std::printf("check scale: %.1f s for %zu entries (floor %.1f s at %zu slots), found %zu/%zu, "
                "CPU %.1f s, peak %ld MiB\n",
                module.seconds, kEntries, floorSeconds, slotCount, module.working, kWorking,
                module.cpuSeconds, (module.peakKb + 1023) / 1024);
    std::printf("  %.2fx the even spread of the time-outs (%.1f s); %.2fx the least time any check "
                "takes in this list's order at %zu slots (%.1f s: the last round of time-outs)\n",
                module.seconds / floorSeconds, floorSeconds, module.seconds / orderFloor, slotCount,
                orderFloor);
    std::printf("  targets: <= 30 s, <= 1.15x the floor, every working entry, CPU <= 10 s, peak <= "
                "128 MiB; defaults: connect time-out %lld s, time-out %lld s, %zu at once\n",
                static_cast<long long>(setup.limits.connectTimeout.count() / 1000),
                static_cast<long long>(setup.limits.totalTimeout.count() / 1000),
                setup.limits.maxConcurrent);

    // The same list again: the history now puts the 2,000 that worked first.
    const Figures second = CheckThroughTheModule(setup, entries);
    PrintReasons(second);
    std::printf("check scale, second check: %.1f s, found %zu/%zu, all of them within %.1f s "
                "(first check: %.1f s)\n",
                second.seconds, second.working, kWorking, second.allWorkingAfter,
                module.allWorkingAfter);

    if (argc > 1 && std::string_view(argv[1]) == "--no-curl")
        return module.working == kWorking && second.working == kWorking ? 0 : 1;
    const Figures curl = CheckThroughCurl(entries, setup, folder);
    const double curlFloor = (double(kDead) * double(setup.limits.connectTimeout.count()) +
                              double(kSilent) * double(setup.limits.totalTimeout.count())) /
                             1000.0 / 512.0;
    std::printf("xargs -P 512 curl: %.1f s for %zu entries (floor %.1f s at 512), found %zu/%zu, "
                "CPU %.1f s\n",
                curl.seconds, kEntries, curlFloor, curl.working, kWorking, curl.cpuSeconds);

    for (int fd : silent)
        ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return module.working == kWorking && second.working == kWorking ? 0 : 1;
}
