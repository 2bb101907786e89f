// The gateway against danted on its own, all on loopback: a target server of ours, danted (the
// tests' fixture) and the built gateway with danted as its one SOCKS5 upstream.
//   throughput: 1 GiB fetched by curl through the gateway and danted beside curl through danted
//     directly (socks5h both times), medians of runs in turns; the ratio.
//   connect: the median time of a SOCKS5 handshake and one small request on a new connection,
//     through the gateway and danted minus through danted directly, timed in process.
//   memory: a fresh gateway's VmRSS grown by 1,000 open tunnels, per connection.
//   cpu: the gateway's CPU time per GiB relayed in the throughput runs, beside danted's.
// Figures on stdout, details on stderr. It fails only when something cannot be measured.
#include "BenchProcesses.h"
#include "DirectRules.h"
#include "GatewayUnderTest.h"
#include "ProxyServers.h"
#include "RouteTable.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr int kThroughputRuns = 7;
constexpr int kConnectRounds = 300;
constexpr int kIdleConnections = 1000;
constexpr auto kProcessDeadline = 180s;
constexpr int kSocketTimeoutSeconds = 10;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void RaiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void SetTimeouts(int fd)
{
    timeval t{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool SendAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadExactly(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The HTTP server at the far end. "GET /big" answers kGiB bytes by sendfile from a memory file
// (no copy of ours, so curl straight to it is the ceiling); any other path a two-byte body, and
// the connection stays open for the next request unless the client asked to close. One thread
// per connection: 1,000 idle ones cost only their stacks here.
class TargetServer
{
public:
    TargetServer()
    {
        memfd_ = memfd_create("bench-gateway-body", MFD_CLOEXEC);
        std::vector<char> block(kBlock);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + i % 26);
        if (memfd_ < 0 || ::write(memfd_, block.data(), block.size()) != ssize_t(kBlock))
            return;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 4096) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~TargetServer()
    {
        stopping_ = true;
        if (listener_ >= 0)
            ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        const auto deadline = Clock::now() + 10s;
        while (live_ > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (listener_ >= 0)
            ::close(listener_);
        if (memfd_ >= 0)
            ::close(memfd_);
    }
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    static constexpr std::size_t kBlock = 16 * 1024 * 1024;

    void Accept()
    {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_ || (errno != EINTR && errno != ECONNABORTED && errno != EMFILE))
                    return;
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                std::lock_guard lock(mutex_);
                open_.insert(fd);
            }
            ++live_;
            std::thread([this, fd] {
                Serve(fd);
                {
                    std::lock_guard lock(mutex_);
                    open_.erase(fd);
                }
                ::close(fd);
                --live_;
            }).detach();
        }
    }

    void Serve(int fd)
    {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            if (head.rfind("GET /big ", 0) == 0) {
                SendBig(fd);
                return;
            }
            static constexpr char kSmall[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (!SendAll(fd, kSmall, sizeof kSmall - 1))
                return;
            if (head.find("Connection: close") != std::string::npos)
                return;
        }
    }

    void SendBig(int fd)
    {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n";
        if (!SendAll(fd, head.data(), head.size()))
            return;
        std::uint64_t left = kGiB;
        while (left > 0) {
            off_t offset = 0;
            std::size_t block = std::min<std::uint64_t>(left, kBlock);
            while (block > 0) {
                const ssize_t n = ::sendfile(fd, memfd_, &offset, block);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    return;
                }
                block -= static_cast<std::size_t>(n);
                left -= static_cast<std::uint64_t>(n);
            }
        }
    }

    int memfd_ = -1;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> live_{0};
    std::mutex mutex_;
    std::set<int> open_;
    std::thread acceptor_;
};

// A connection to 127.0.0.1:targetPort through the SOCKS5 server on proxyPort (no
// authentication, the target as an IPv4 address); -1 when any step fails.
// A connection to 127.0.0.1:port with the bench's time-outs and no Nagle delay; -1 when it fails.
int ConnectTo(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SetTimeouts(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in addr = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Socks5Connect(std::uint16_t proxyPort, std::uint16_t targetPort)
{
    const int fd = ConnectTo(proxyPort);
    if (fd < 0)
        return -1;
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char choice[2] = {};
    const unsigned char request[] = {5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<unsigned char>(targetPort >> 8),
                                     static_cast<unsigned char>(targetPort & 0xff)};
    unsigned char reply[4] = {};
    if (!SendAll(fd, greeting, sizeof greeting) || !ReadExactly(fd, choice, 2) || choice[0] != 5 ||
        choice[1] != 0 || !SendAll(fd, request, sizeof request) || !ReadExactly(fd, reply, 4) ||
        reply[0] != 5 || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    // The bound address: IPv4 or IPv6, then the port.
    unsigned char bound[18];
    const std::size_t rest = reply[3] == 4 ? 18 : 6;
    if (reply[3] == 3 || !ReadExactly(fd, bound, rest)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One small request on fd and its whole answer (head and the two-byte body).
bool SmallRoundTrip(int fd, bool close)
{
    const std::string request = std::string("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (close ? "Connection: close\r\n" : "") + "\r\n";
    if (!SendAll(fd, request.data(), request.size()))
        return false;
    std::string answer;
    char chunk[512];
    while (answer.find("\r\n\r\nok") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Seconds of one new connection through the SOCKS5 server on proxyPort (0: straight to the
// target) with one small request answered; nothing when it fails.
std::optional<double> TimedConnection(std::uint16_t proxyPort, std::uint16_t targetPort)
{
    const auto start = Clock::now();
    const int fd = proxyPort == 0 ? ConnectTo(targetPort) : Socks5Connect(proxyPort, targetPort);
    if (fd < 0)
        return std::nullopt;
    const bool ok = SmallRoundTrip(fd, true);
    const auto end = Clock::now();
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return Seconds(end - start);
}

// utime + stime + cutime + cstime of one process, in seconds; -1 when it cannot be read.
double ProcessCpu(pid_t pid, pid_t* group = nullptr)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(paren + 2));
    // From field 3 (state) on: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime.
    std::string state;
    long long ppid, pgrp, skip;
    fields >> state >> ppid >> pgrp;
    for (int i = 0; i < 8; ++i)
        fields >> skip;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    if (!fields)
        return -1;
    if (group != nullptr)
        *group = static_cast<pid_t>(pgrp);
    return double(utime + stime + cutime + cstime) / double(sysconf(_SC_CLK_TCK));
}

// The CPU time of every process in the group led by leader (danted forks its workers; the ones
// already reaped are in the leader's cutime and cstime).
double GroupCpu(pid_t leader)
{
    double total = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        pid_t group = 0;
        const double cpu = ProcessCpu(static_cast<pid_t>(pid), &group);
        if (cpu >= 0 && group == leader)
            total += cpu;
    }
    closedir(proc);
    return total;
}

long VmRssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

double SelfCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

struct Run
{
    double wall = 0; // seconds
    double cpu = 0;  // the program's own CPU seconds
};

// Runs a program to its end, at most kProcessDeadline; nothing when it failed or had to be
// killed.
std::optional<Run> TimedRun(const std::vector<std::string>& args)
{
    const auto start = Clock::now();
    const pid_t pid = bench::Spawn(args);
    if (pid < 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (Clock::now() - start > kProcessDeadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
    Run run;
    run.wall = Seconds(Clock::now() - start);
    run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
              usage.ru_stime.tv_usec / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return run;
}

std::vector<std::string> Curl(const std::string& proxy, std::uint16_t targetPort)
{
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null"};
    if (!proxy.empty())
        args.insert(args.end(), {"-x", proxy});
    args.push_back("http://127.0.0.1:" + std::to_string(targetPort) + "/big");
    return args;
}

std::unique_ptr<GatewayUnderTest> StartGateway(std::uint16_t dantedPort)
{
    std::string why;
    auto gateway = GatewayUnderTest::Start(why);
    if (!gateway) {
        std::fprintf(stderr, "the gateway does not start: %s\n", why.c_str());
        return nullptr;
    }
    std::string text;
    if (!gateway->Listen(0, 0, text)) {
        std::fprintf(stderr, "the gateway does not listen: %s\n", text.c_str());
        return nullptr;
    }
    GatewayUpstream danted;
    danted.protocol = ProxyProtocol::Socks5;
    danted.port = dantedPort;
    const auto status = gateway->SetPool({danted});
    if (!status || status->poolSize != 1) {
        std::fprintf(stderr, "the gateway did not take danted into its pool\n");
        return nullptr;
    }
    return gateway;
}

bool Throughput(GatewayUnderTest& gateway, const ProxyServer& danted, std::uint16_t targetPort)
{
    const pid_t gatewayPid = gateway.process().pid();
    const std::string direct = "socks5h://127.0.0.1:" + std::to_string(danted.port());
    const std::string through = gateway.ProxyUrl("socks5h");

    // The ceiling: curl straight to the target.
    std::vector<double> plain;
    for (int i = 0; i < 3; ++i) {
        const auto t = TimedRun(Curl({}, targetPort));
        if (!t) {
            std::fprintf(stderr, "curl straight to the target failed\n");
            return false;
        }
        plain.push_back(t->wall);
    }

    std::vector<double> directTimes, gatewayTimes;
    double gatewayCpu = 0, dantedCpuDirect = 0, dantedCpuThrough = 0;
    // Everything's CPU (curl, the target in this process, danted, the gateway) per path.
    double allCpuDirect = 0, allCpuThrough = 0;
    for (int run = 0; run < kThroughputRuns; ++run) {
        for (int leg = 0; leg < 2; ++leg) {
            // In turns, and which goes first alternates from run to run.
            const bool viaGateway = (leg == 0) == (run % 2 == 1);
            const double gatewayBefore = ProcessCpu(gatewayPid);
            const double dantedBefore = GroupCpu(danted.pid());
            const double selfBefore = SelfCpu();
            const auto t = TimedRun(Curl(viaGateway ? through : direct, targetPort));
            if (!t) {
                std::fprintf(stderr, "curl %s failed\n",
                             viaGateway ? "through the gateway" : "through danted");
                return false;
            }
            const double dantedSpent = GroupCpu(danted.pid()) - dantedBefore;
            const double shared = t->cpu + SelfCpu() - selfBefore + dantedSpent;
            if (viaGateway) {
                gatewayTimes.push_back(t->wall);
                const double spent = ProcessCpu(gatewayPid) - gatewayBefore;
                gatewayCpu += spent;
                dantedCpuThrough += dantedSpent;
                allCpuThrough += shared + spent;
            } else {
                directTimes.push_back(t->wall);
                dantedCpuDirect += dantedSpent;
                allCpuDirect += shared;
            }
        }
    }
    const double d = bench::Median(directTimes);
    const double g = bench::Median(gatewayTimes);
    const double p = bench::Median(plain);
    std::fprintf(stderr,
                 "1 GiB by curl, medians: straight to the target %.3f s (%.2f GiB/s), through "
                 "danted %.3f s (%.2f GiB/s), through the gateway (socks5h) and danted %.3f s "
                 "(%.2f GiB/s)\n",
                 p, 1 / p, d, 1 / d, g, 1 / g);
    std::fprintf(stderr, "  runs through danted:");
    for (const double t : directTimes)
        std::fprintf(stderr, " %.3f", t);
    std::fprintf(stderr, "\n  runs through the gateway:");
    for (const double t : gatewayTimes)
        std::fprintf(stderr, " %.3f", t);
    std::fprintf(stderr, "\n  danted's CPU when behind the gateway: %.2f s per GiB\n",
                 dantedCpuThrough / kThroughputRuns);
    // With no core to spare the time ratio tends to this one.
    std::fprintf(stderr,
                 "  all CPU per GiB (curl, target, danted, gateway): %.2f s through danted, %.2f s "
                 "through the gateway and danted, ratio %.2f\n",
                 allCpuDirect / kThroughputRuns, allCpuThrough / kThroughputRuns,
                 allCpuThrough / allCpuDirect);
    std::printf("gateway throughput: %.2f\n", g / d);
    std::printf("gateway cpu: %.2f s per GiB (danted %.2f s per GiB)\n",
                gatewayCpu / kThroughputRuns, dantedCpuDirect / kThroughputRuns);
    return true;
}

// A new connection timed one way and the other, in turns so that both meet the machine in the
// same state: the median milliseconds of each, or nothing when one failed (named on stderr).
using TimedWay = std::function<std::optional<double>()>;
std::optional<std::pair<double, double>> MediansInTurns(const char* firstName,
                                                        const TimedWay& first,
                                                        const char* secondName,
                                                        const TimedWay& second)
{
    std::vector<double> firstTimes, secondTimes;
    for (int i = 0; i < kConnectRounds; ++i) {
        const auto a = first();
        const auto b = a ? second() : std::nullopt;
        if (!a || !b) {
            std::fprintf(stderr, "a connection %s failed\n", a ? secondName : firstName);
            return std::nullopt;
        }
        firstTimes.push_back(*a);
        secondTimes.push_back(*b);
    }
    return std::pair{bench::Median(firstTimes) * 1e3, bench::Median(secondTimes) * 1e3};
}

bool Connect(const GatewayUnderTest& gateway, const ProxyServer& danted, std::uint16_t targetPort)
{
    const auto medians = MediansInTurns(
        "through danted", [&] { return TimedConnection(danted.port(), targetPort); },
        "through the gateway", [&] { return TimedConnection(gateway.port(), targetPort); });
    if (!medians)
        return false;
    const auto [d, g] = *medians;
    std::fprintf(stderr,
                 "new connection (connect, SOCKS5 handshake, one small request and its answer), "
                 "median of %d in turns: through danted %.3f ms, through the gateway and danted "
                 "%.3f ms\n",
                 kConnectRounds, d, g);
    std::printf("gateway connect: %.2f ms\n", g - d);
    return true;
}

// The direct path: the gateway connects to the target itself (a direct range names it), beside
// the client connecting to the target without any gateway.
bool Direct(GatewayUnderTest& gateway, std::uint16_t targetPort)
{
    if (!gateway.SetDirect("127.0.0.0/8")) {
        std::fprintf(stderr, "the gateway did not take the direct routes\n");
        return false;
    }
    const auto medians = MediansInTurns(
        "straight", [&] { return TimedConnection(0, targetPort); }, "through the gateway",
        [&] { return TimedConnection(gateway.port(), targetPort); });
    if (!medians)
        return false;
    const auto [p, g] = *medians;
    std::fprintf(stderr,
                 "new connection with one small request, median of %d in turns: straight to the "
                 "target %.3f ms, through the gateway's direct path %.3f ms\n",
                 kConnectRounds, p, g);
    std::printf("gateway direct: %.3f ms connect overhead\n", g - p);
    return gateway.SetDirect("").has_value();
}

// The route of a new connection to a site whose name a country rule has resolved already: the
// direct rules (the default list), then the cached answer.
void Route()
{
    RouteTable table;
    table.Configure(routing::DirectRules::Parse(routing::kDefaultDirectText), {"CN"});
    constexpr int kNames = 4000;
    std::vector<Target> targets;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "site-" + std::to_string(i) + ".example.com";
        // Half in the country, half not: both answers come from the cache.
        table.Resolved(name, {*routing::IpAddress::Parse(i % 2 ? "114.114.114.114" : "8.8.8.8")});
        targets.push_back({name, 443});
    }
    constexpr int kRounds = 200;
    std::size_t direct = 0;
    std::vector<double> perDecision;
    for (int round = 0; round < 15; ++round) {
        const auto start = Clock::now();
        for (int r = 0; r < kRounds; ++r)
            for (const Target& target : targets)
                direct += table.Decide(target) == RouteTable::Way::Direct;
        perDecision.push_back(Seconds(Clock::now() - start) * 1e9 / (kRounds * kNames));
    }
    std::fprintf(stderr, "route decisions on %d cached names, median of 15 runs (%zu direct)\n",
                 kNames, direct);
    std::printf("gateway route: %.0f ns per new connection\n", bench::Median(perDecision));
}

bool Memory(std::uint16_t dantedPort, std::uint16_t targetPort)
{
    // A gateway of its own: the earlier runs' freed heap would hide the growth.
    const auto gateway = StartGateway(dantedPort);
    if (!gateway)
        return false;
    const pid_t pid = gateway->process().pid();
    // One connection first, so that the relay's code and first allocations are in.
    const int warm = Socks5Connect(gateway->port(), targetPort);
    if (warm < 0 || !SmallRoundTrip(warm, true)) {
        std::fprintf(stderr, "the first connection through a fresh gateway failed\n");
        return false;
    }
    ::close(warm);
    std::this_thread::sleep_for(100ms);
    const long before = VmRssKiB(pid);

    std::vector<int> open;
    bool ok = true;
    for (int i = 0; i < kIdleConnections && ok; ++i) {
        const int fd = Socks5Connect(gateway->port(), targetPort);
        ok = fd >= 0 && SmallRoundTrip(fd, false);
        if (fd >= 0)
            open.push_back(fd);
        if (!ok)
            std::fprintf(stderr, "idle connection %d failed: %s\n", i + 1, std::strerror(errno));
    }
    std::this_thread::sleep_for(200ms);
    const long after = VmRssKiB(pid);
    for (const int fd : open)
        ::close(fd);
    if (!ok || before < 0 || after < 0)
        return false;
    std::fprintf(stderr,
                 "gateway VmRSS: %ld KiB after one connection, %ld KiB with %d open tunnels (each "
                 "had one small request answered, then stayed idle)\n",
                 before, after, kIdleConnections);
    std::printf("gateway memory: %ld KiB per connection\n",
                (after - before + kIdleConnections / 2) / kIdleConnections);
    return true;
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit(); // danted and the gateway inherit it
    {
        // Shared machines: the load says how much the figures can be trusted.
        std::ifstream load("/proc/loadavg");
        std::string line;
        std::getline(load, line);
        std::fprintf(stderr, "load average at the start: %s\n", line.c_str());
    }

    TargetServer target;
    if (target.port() == 0) {
        std::fprintf(stderr, "the target server does not listen\n");
        return 1;
    }
    std::string why;
    const auto danted = ProxyServer::Start(ProxyServerKind::Danted, why);
    if (!danted) {
        std::fprintf(stderr, "danted does not start: %s\n", why.c_str());
        return 1;
    }
    const auto gateway = StartGateway(danted->port());
    if (!gateway)
        return 1;

    bool ok = Throughput(*gateway, *danted, target.port());
    ok = ok && Connect(*gateway, *danted, target.port());
    ok = ok && Direct(*gateway, target.port());
    Route();
    ok = ok && Memory(danted->port(), target.port());
    return ok ? 0 : 1;
}
