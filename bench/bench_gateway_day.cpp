// A day of the gateway as the program keeps it, in a network of the bench's own: a network
// namespace with only lo, where a list site publishes a changing list of proxies (microsocks and
// tinyproxy, each on an address of its own, and listed hosts that never answer), the gateway runs
// under the program's GatewayController with an empty pool and refills itself from that list,
// and one upstream of its pool dies every 10 s (an nft rule drops its packets, so connections to
// it time out as a dead proxy's do) while a new proxy appears in the list as often. A few clients
// ask a target through the gateway's HTTP proxy all the while. One line on stdout:
//   gateway day: N requests over S s, answered A.AA%, pool empty E s, refills R, upstreams died D
// The day begins once the first fill has brought the pool to `keep` (or after two minutes
// without it); a gateway that has stopped counts as an empty pool. Needs root for the namespace;
// says why and exits 0 without it. QUILLBOX_BENCH_DAY_SECONDS lengthens the day (default 120);
// QUILLBOX_BENCH_DAY_LOG=1 tells what happens on stderr.
//
// Scaled down through the program's own keys in quillbox.conf, the times at their least:
//   keep 5 (default 20): a pool of 5, refilled once fewer than 3 are in service;
//   health_seconds 5 (60): each upstream probed every 5 s;
//   refresh_minutes 1 (30): the sources fetched again at least every minute;
//   give_up_minutes 1 (60): a dead upstream rests for a minute, then leaves;
//   connect_timeout 2, timeout 3 (5, 10): the refill's check gives up on dead hosts sooner;
// and the list turns over fast: a death every 10 s is a whole pool every 50 s.
#include "BenchProcesses.h"
#include "ConfigPaths.h"
#include "GatewayController.h"
#include "GatewayLink.h"
#include "HeadServer.h"
#include "NetworkModuleProcess.h"
#include "OpenFileLimit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKeep = 5;
constexpr int kListedWorking = 3 * kKeep; // working proxies the list names at any time
constexpr int kNeverAlive = 20;           // listed hosts that never answered
constexpr auto kTurnover = 10s;           // a death, and a newcomer in the list, this often
constexpr int kClients = 4;
constexpr auto kClientPause = 100ms;
constexpr auto kRequestTimeout = 10s;
constexpr auto kFirstFillLimit = 120s;

constexpr const char* kListSite = "127.0.3.1";
constexpr const char* kCheckSite = "127.0.3.2";
constexpr const char* kTargetSite = "127.0.3.3";
constexpr const char* kCheckText = "quillbox day check";
constexpr const char* kTargetText = "quillbox day target";
constexpr std::uint16_t kSocksPort = 1080;
constexpr std::uint16_t kHttpPort = 3128;
constexpr const char* kTable = "quillbox_day";

bool g_log = false;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...)
{
    if (!g_log)
        return;
    static const Clock::time_point start = Clock::now();
    std::fprintf(stderr, "[%7.1f] ", std::chrono::duration<double>(Clock::now() - start).count());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The proxies live on 127.1/16, the hosts that never answered on 127.2/16 (both on lo: the
// namespace's loopback holds all of 127/8).
std::string ProxyAddress(int n)
{
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}
std::string NeverAliveAddress(int n)
{
    return "127.2." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}
// Every other proxy speaks SOCKS5 (microsocks), the rest HTTP (tinyproxy).
bool IsSocks(int n)
{
    return n % 2 == 0;
}
std::uint16_t PortOf(int n)
{
    return IsSocks(n) ? kSocksPort : kHttpPort;
}

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespace: lo up, and a set of dead addresses whose packets are dropped both ways.
std::string MakeNetwork()
{
    if (::geteuid() != 0)
        return "needs root to make a network namespace (run `make bench` as root, as CI does)";
    for (const char* program : {"ip", "nft", "microsocks", "tinyproxy"})
        if (!Run(std::string("command -v ") + program))
            return std::string(program) + " is not installed (`make bench` installs it)";
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (!Run("ip link set lo up"))
        return "ip link set lo up failed (iproute2)";
    const std::string table = std::string("inet ") + kTable;
    if (!Run("nft add table " + table) ||
        !Run("nft 'add set " + table + " dead { type ipv4_addr; }'") ||
        !Run("nft 'add chain " + table + " in { type filter hook input priority 0; }'") ||
        !Run("nft add rule " + table + " in ip daddr @dead drop") ||
        !Run("nft add rule " + table + " in ip saddr @dead drop") ||
        !Run("nft add rule " + table + " in ip daddr 127.2.0.0/16 drop"))
        return "nft failed (nftables)";
    return {};
}

bool Kill(const std::string& address)
{
    return Run(std::string("nft add element inet ") + kTable + " dead '{ " + address + " }'");
}

sockaddr_in AddressOf(const std::string& host, std::uint16_t port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &where.sin_addr);
    return where;
}

bool Listens(const std::string& host, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = AddressOf(host, port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Reply(int status, const char* reason, const std::string& body,
                  const std::string& headers = {})
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// The three sites on port 80: the list site (/http.txt and /socks5.txt, with an ETag), the check
// address and the target, each answering any request with its text and closing.
class Sites
{
public:
    Sites()
        : server_(Listeners(), [this](std::size_t site, const std::string& head) {
              return Answer(kSiteHosts[site], head);
          })
    {}

    // The proxies listed now: the first `count` (the dead ones among them stay listed, as on
    // public lists).
    void Publish(int count) { published_ = count; }
    int Published() const { return published_; }
    std::size_t ListFetches() const { return listFetches_; }
    std::size_t Conditional() const { return conditional_; }
    std::size_t NotModified() const { return notModified_; }
    std::size_t TargetAnswers() const { return targetAnswers_; }

private:
    static constexpr const char* kSiteHosts[] = {kListSite, kCheckSite, kTargetSite};

    static std::vector<int> Listeners()
    {
        std::vector<int> listeners;
        for (const char* host : kSiteHosts) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in where = AddressOf(host, 80);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
                ::listen(fd, 512) != 0) {
                std::perror(host);
                std::exit(1);
            }
            listeners.push_back(fd);
        }
        return listeners;
    }
    // Called on the server's thread.
    std::string Answer(std::string_view site, const std::string& request)
    {
        if (site == kCheckSite)
            return Reply(200, "OK", std::string(kCheckText) + "\n");
        if (site == kTargetSite) {
            ++targetAnswers_;
            return Reply(200, "OK", std::string(kTargetText) + "\n");
        }
        const std::string head = Lower(request);
        const bool socks = head.starts_with("get /socks5.txt ");
        if (!socks && !head.starts_with("get /http.txt "))
            return Reply(404, "Not Found", "not found\n");
        ++listFetches_;
        const int count = published_;
        // Built by appending: GCC 12 warns wrongly on `"\"" + std::to_string(count)` here.
        const std::string etag =
            std::string(1, '"').append(std::to_string(count)).append(socks ? "s\"" : "h\"");
        if (const auto at = head.find("\r\nif-none-match:"); at != std::string::npos) {
            ++conditional_;
            const std::size_t from = head.find_first_not_of(' ', at + 16);
            const std::string asked = head.substr(from, head.find("\r\n", from) - from);
            if (asked == etag) {
                ++notModified_;
                return "HTTP/1.1 304 Not Modified\r\nETag: " + etag +
                       "\r\nConnection: close\r\n\r\n";
            }
        }
        // Dead hosts first, as on lists that keep what once worked; then the proxies, newest
        // first.
        std::string body;
        for (int n = 0; n < kNeverAlive; ++n)
            if (IsSocks(n) == socks)
                body += NeverAliveAddress(n) + ":" + std::to_string(PortOf(n)) + "\n";
        for (int n = count - 1; n >= 0; --n)
            if (IsSocks(n) == socks)
                body += ProxyAddress(n) + ":" + std::to_string(PortOf(n)) + "\n";
        return Reply(200, "OK", body, "ETag: " + etag + "\r\n");
    }

    std::atomic<int> published_{0};
    std::atomic<std::size_t> listFetches_{0};
    std::atomic<std::size_t> conditional_{0};
    std::atomic<std::size_t> notModified_{0};
    std::atomic<std::size_t> targetAnswers_{0};
    bench::HeadServer server_; // last: it goes first, before what its answers count
};

// The real proxy servers, each on its own address; stopped (by their pids) with the object.
class Proxies
{
public:
    Proxies(int count, const std::filesystem::path& folder)
    {
        for (int n = 0; n < count; ++n) {
            const std::string address = ProxyAddress(n);
            if (IsSocks(n)) {
                pids_.push_back(
                    bench::Spawn({"microsocks", "-i", address, "-p", std::to_string(kSocksPort)}));
                continue;
            }
            const std::filesystem::path config = folder / ("tinyproxy-" + address + ".conf");
            std::ofstream(config) << "Port " << kHttpPort << "\nListen " << address
                                  << "\nTimeout 30\nMaxClients 256\nLogLevel Critical\n"
                                     "DisableViaHeader Yes\nPidFile \""
                                  << (folder / ("tinyproxy-" + address + ".pid")).string()
                                  << "\"\n";
            pids_.push_back(bench::Spawn({"tinyproxy", "-d", "-c", config.string()}));
        }
    }
    ~Proxies()
    {
        for (const pid_t pid : pids_)
            if (pid > 0)
                ::kill(pid, SIGTERM);
        for (const pid_t pid : pids_)
            if (pid > 0)
                ::waitpid(pid, nullptr, 0);
    }
    Proxies(const Proxies&) = delete;
    Proxies& operator=(const Proxies&) = delete;

    // Whether every one listens within 10 s.
    bool AllListen() const
    {
        const auto deadline = Clock::now() + 10s;
        for (int n = 0; n < int(pids_.size()); ++n) {
            while (pids_[std::size_t(n)] < 0 || !Listens(ProxyAddress(n), PortOf(n))) {
                if (pids_[std::size_t(n)] < 0 || Clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(20ms);
            }
        }
        return true;
    }

private:
    std::vector<pid_t> pids_;
};

// How the clients fared.
struct Tally
{
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> poolEmpty{0};   // 503 from the gateway
    std::atomic<std::size_t> badGateway{0};  // 502
    std::atomic<std::size_t> timedOut{0};    // nothing whole within the time-out
    std::atomic<std::size_t> otherFailed{0}; // no connection, another status, a cut answer
};

// One plain GET of the target through the gateway, within kRequestTimeout.
void AskOnce(std::uint16_t gatewayPort, Tally& tally)
{
    ++tally.requests;
    const auto asked = Clock::now();
    const auto deadline = asked + kRequestTimeout;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = AddressOf("127.0.0.1", gatewayPort);
    const std::string request = std::string("GET http://") + kTargetSite +
                                "/ HTTP/1.1\r\nHost: " + kTargetSite +
                                "\r\nConnection: close\r\n\r\n";
    std::string answer;
    bool timedOut = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0) {
                timedOut = true;
                break;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, std::size_t(got));
        }
    }
    ::close(fd);
    // A 2xx from the target itself, not one of the gateway's own answers.
    if ((answer.starts_with("HTTP/1.1 2") || answer.starts_with("HTTP/1.0 2")) &&
        answer.find(kTargetText) != std::string::npos) {
        ++tally.answered;
        return;
    }
    Log("a request asked %.1f s ago failed: %s",
        std::chrono::duration<double>(Clock::now() - asked).count(),
        timedOut ? "timed out" : answer.substr(0, answer.find('\r')).c_str());
    if (timedOut)
        ++tally.timedOut;
    else if (answer.starts_with("HTTP/1.1 503"))
        ++tally.poolEmpty;
    else if (answer.starts_with("HTTP/1.1 502"))
        ++tally.badGateway;
    else
        ++tally.otherFailed;
}

void WriteSettings(std::uint16_t gatewayPort)
{
    std::filesystem::create_directories(userconfig::ConfigFolder());
    std::ofstream(userconfig::SettingsPath())
        << "[check]\nurl = http://" << kCheckSite << "/check\nexpect = " << kCheckText
        << "\nconnect_timeout = 2\ntimeout = 3\nhttps = false\njudge = false\n"
        << "[gateway]\nport = " << gatewayPort << "\nanonymity = any\ndirect =\nkeep = " << kKeep
        << "\nhealth_seconds = 5\nrefresh_minutes = 1\ngive_up_minutes = 1\n";
    // The bench's own list site, nothing else.
    std::ofstream(userconfig::SourcesPath())
        << "http http://" << kListSite << "/http.txt\nsocks5 http://" << kListSite
        << "/socks5.txt\n";
}

bool SameHost(const userconfig::GatewayUpstream& upstream, const std::string& host)
{
    return upstream.entry.host == host;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    g_log = std::getenv("QUILLBOX_BENCH_DAY_LOG") != nullptr;
    int daySeconds = 120;
    if (const char* seconds = std::getenv("QUILLBOX_BENCH_DAY_SECONDS"))
        daySeconds = std::max(10, std::atoi(seconds));
    // Before any thread: the namespace is this thread's, and every child's.
    if (const std::string whyNot = MakeNetwork(); !whyNot.empty()) {
        std::printf("gateway day: not run: %s\n", whyNot.c_str());
        return 0;
    }
    char pattern[] = "/tmp/quillbox-bench-day.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::filesystem::path folder = pattern;
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    RaiseFileLimitFor(1 << 16); // the sites' and the clients' sockets, with room to spare

    // Enough proxies for the whole day: those listed at the start and a newcomer per turn.
    const int proxyCount = kListedWorking + daySeconds / int(kTurnover.count()) + 2;
    Sites sites;
    sites.Publish(kListedWorking);
    const Proxies proxies(proxyCount, folder);
    if (!proxies.AllListen()) {
        std::fprintf(stderr, "bench_gateway_day: the proxy servers do not listen\n");
        return 1;
    }
    const std::uint16_t gatewayPort = bench::FreePort();
    WriteSettings(gatewayPort);

    QCoreApplication app(argc, argv);
    OverrideGatewayPathForTesting(QUILLBOX_GATEWAY);
    OverrideNetworkModulePathForTesting(QUILLBOX_NETWORK_MODULE);

    Tally tally;
    std::atomic<bool> asking{true};
    std::vector<std::thread> clients;
    std::set<std::string> dead;
    std::mt19937 random(20261218);
    double emptySeconds = 0;
    int refills = 0;
    bool wasRefilling = false;
    bool dayBegun = false;
    bool failed = false;
    QElapsedTimer sinceOn;
    QElapsedTimer day;
    qint64 lastSample = 0;
    std::size_t lastInService = 0;

    GatewayController controller;
    QObject::connect(&controller, &GatewayController::failed, [&](const QString& why) {
        std::fprintf(stderr, "bench_gateway_day: the gateway failed: %s\n",
                     why.toStdString().c_str());
        failed = true;
        QCoreApplication::exit(1);
    });

    // Deaths: one upstream of the pool as it stands now, one in service while there is one.
    const auto killOne = [&] {
        std::vector<std::string> inService, resting;
        for (const userconfig::GatewayUpstream& upstream : controller.Pool().Upstreams()) {
            if (dead.contains(upstream.entry.host))
                continue;
            const bool rests = std::any_of(controller.Resting().begin(), controller.Resting().end(),
                                           [&](const userconfig::GatewayUpstream& r) {
                                               return SameHost(r, upstream.entry.host);
                                           });
            (rests ? resting : inService).push_back(upstream.entry.host);
        }
        std::vector<std::string>& from = inService.empty() ? resting : inService;
        if (from.empty()) {
            Log("no live upstream in the pool to kill");
            return;
        }
        const std::string victim = from[random() % from.size()];
        if (Kill(victim))
            dead.insert(victim);
        Log("killed %s (pool %zu, in service %zu)", victim.c_str(),
            controller.Pool().Upstreams().size(), controller.InService());
    };
    QTimer deaths;
    QObject::connect(&deaths, &QTimer::timeout, killOne);
    // Newcomers in the list, one a turn.
    QTimer newcomers;
    QObject::connect(&newcomers, &QTimer::timeout, [&] {
        if (sites.Published() < proxyCount)
            sites.Publish(sites.Published() + 1);
        Log("listed %d proxies, %zu of them dead", sites.Published(), dead.size());
    });

    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const qint64 now = day.isValid() ? day.elapsed() : 0;
        if (!dayBegun) {
            if (controller.InService() < std::size_t(kKeep) &&
                sinceOn.elapsed() < std::chrono::milliseconds(kFirstFillLimit).count())
                return;
            Log("day begins: %zu in service after %.1f s", controller.InService(),
                double(sinceOn.elapsed()) / 1000.0);
            dayBegun = true;
            day.start();
            lastSample = 0;
            lastInService = controller.InService();
            wasRefilling = controller.Refilling();
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&] {
                    while (asking) {
                        AskOnce(gatewayPort, tally);
                        std::this_thread::sleep_for(kClientPause);
                    }
                });
            // Deaths half a turn into each turn, so that a day of whole turns holds one per turn.
            QTimer::singleShot(kTurnover / 2, &deaths, [&] {
                killOne();
                deaths.start(kTurnover);
            });
            newcomers.start(kTurnover);
            return;
        }
        if (controller.InService() != lastInService) {
            // Resting upstreams that the bench did not kill are marked with a star.
            std::string rest;
            for (const userconfig::GatewayUpstream& upstream : controller.Resting())
                rest += " " + upstream.entry.host + (dead.contains(upstream.entry.host) ? "" : "*");
            Log("in service %zu (pool %zu, resting:%s)", controller.InService(),
                controller.Pool().Upstreams().size(), rest.c_str());
        }
        lastInService = controller.InService();
        const bool empty = !controller.Running() || controller.InService() == 0;
        if (empty)
            emptySeconds += double(now - lastSample) / 1000.0;
        lastSample = now;
        const bool refilling = controller.Refilling();
        if (refilling && !wasRefilling) {
            ++refills;
            Log("refill starts (in service %zu)", controller.InService());
        } else if (!refilling && wasRefilling) {
            Log("refill ends (in service %zu, pool %zu)", controller.InService(),
                controller.Pool().Upstreams().size());
        }
        wasRefilling = refilling;
        if (now >= qint64(daySeconds) * 1000)
            QCoreApplication::quit();
    });

    controller.TurnOn();
    sinceOn.start();
    sampler.start(100ms);
    const int exitCode = QCoreApplication::exec();
    const double seconds = day.isValid() ? double(day.elapsed()) / 1000.0 : 0;
    asking = false;
    for (std::thread& client : clients)
        client.join();
    controller.TurnOff();
    if (failed || exitCode != 0)
        return 1;

    Log("requests %zu: answered %zu, 503 %zu, 502 %zu, timed out %zu, other %zu; target "
        "answered %zu; list fetched %zu times, %zu with If-None-Match, %zu not modified",
        tally.requests.load(), tally.answered.load(), tally.poolEmpty.load(),
        tally.badGateway.load(), tally.timedOut.load(), tally.otherFailed.load(),
        sites.TargetAnswers(), sites.ListFetches(), sites.Conditional(), sites.NotModified());
    const std::size_t requests = tally.requests;
    std::printf("gateway day: %zu requests over %.0f s, answered %.2f%%, pool empty %.1f s, "
                "refills %d, upstreams died %zu\n",
                requests, seconds,
                requests == 0 ? 0.0 : 100.0 * double(tally.answered) / double(requests),
                emptySeconds, refills, dead.size());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
