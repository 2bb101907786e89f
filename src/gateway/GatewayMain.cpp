// The gateway: one loopback port that takes HTTP proxy and SOCKS5 clients and carries each
// connection through the pool of upstream proxies the program hands it. A process of its own,
// started by the program with a socket on kChildChannelFd (see NetworkProtocol.h); it ends when
// the program hangs up. One thread, one event loop.
#include "ChildProcess.h"
#include "ControlChannel.h"
#include "GatewayState.h"
#include "Listener.h"
#include "NetworkProtocol.h"
#include "Probe.h"
#include "Target.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/resource.h>
#include <vector>

namespace {

// A relayed connection holds two sockets and up to two pipes of two ends: lift the soft limit
// towards the hard one so that the most clients at once fit.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    constexpr rlim_t kWanted = 16384;
    const rlim_t wanted =
        limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::optional<std::vector<Forwarder>> ReadPool(const Frame& frame, std::uint16_t ownPort)
{
    FrameReader in(frame);
    const std::uint64_t count = in.U64();
    std::vector<Forwarder> pool;
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
        Forwarder entry;
        const std::optional<ProxyProtocol> protocol = ProxyProtocolOf(in.I32());
        entry.host = in.Text();
        entry.port = in.U16();
        entry.user = in.Text();
        entry.password = in.Text();
        entry.latencyMs = in.I64();
        const std::int32_t https = in.I32();
        if (!protocol || entry.host.empty() || entry.port == 0)
            continue;
        // A state this gateway does not know is taken as not asked: tried after the supported.
        if (https == static_cast<std::int32_t>(GatewayHttps::Supported) ||
            https == static_cast<std::int32_t>(GatewayHttps::NotSupported))
            entry.https = static_cast<GatewayHttps>(https);
        entry.protocol = *protocol;
        // The gateway itself is never an upstream of its own.
        if (IsGatewayItself(entry.host, entry.port, ownPort))
            continue;
        pool.push_back(std::move(entry));
    }
    if (!in.complete())
        return std::nullopt;
    return pool;
}

void WriteUpstreams(FrameWriter& frame, const std::vector<ForwarderPtr>& upstreams)
{
    frame.U64(upstreams.size());
    for (const ForwarderPtr& forwarder : upstreams)
        frame.I32(static_cast<std::int32_t>(forwarder->protocol))
            .Text(forwarder->host)
            .U16(forwarder->port);
}

Frame StatusFrame(const GatewayState& state, const std::vector<ForwarderPtr>& left)
{
    FrameWriter status(FrameType::GatewayStatus);
    status.U64(state.pool.size());
    WriteUpstreams(status, left);
    status.U64(state.directConnections).U64(state.routes.NamesResolved());
    WriteUpstreams(status, state.pool.Resting());
    return status.Take();
}

StrategyKind StrategyOf(std::int32_t wire)
{
    switch (wire) {
    case static_cast<std::int32_t>(StrategyKind::Rotate):
        return StrategyKind::Rotate;
    case static_cast<std::int32_t>(StrategyKind::PerSite):
        return StrategyKind::PerSite;
    default:
        return StrategyKind::Fastest;
    }
}

// The probe address and the pool's health policy; false when the frame does not read.
bool ReadHealth(const Frame& frame, GatewayState& state, std::shared_ptr<const ProbeTarget>& probe)
{
    FrameReader in(frame);
    const std::string url = in.Text();
    std::string expect = in.Text();
    const std::int64_t intervalMs = in.I64();
    const std::int64_t giveUpMs = in.I64();
    if (!in.complete() || intervalMs <= 0 || giveUpMs <= 0)
        return false;
    auto target = ProbeTargetOf(url, std::move(expect));
    if (!target) {
        std::fprintf(stderr, "quillbox-gateway: the check address cannot be probed: %s\n",
                     url.c_str());
        target = ProbeTarget{};
    }
    // Probes under way keep the one they started with.
    probe = std::make_shared<const ProbeTarget>(std::move(*target));
    state.pool.SetHealth(
        HealthPolicy{std::chrono::milliseconds(intervalMs), std::chrono::milliseconds(giveUpMs)});
    return true;
}

// One probe of one upstream; its verdict goes to the pool.
Task<void> ProbeOne(ForwarderPtr forwarder, std::shared_ptr<const ProbeTarget> target,
                    GatewayState& state)
{
    const auto passed = co_await Probe(*forwarder, *target, state.limits, state.ownPort);
    // Traffic may have sent it to rest while the probe ran.
    const bool wasResting = forwarder->resting;
    if (passed) {
        state.pool.Probed(forwarder, *passed);
    } else if (state.pool.Failed(forwarder, UpstreamPool::FailedIn::Probe)) {
        if (state.onLeft)
            state.onLeft(forwarder);
    }
    if (forwarder->resting != wasResting && state.onCounted)
        state.onCounted();
}

// Probes each upstream when it is due, for as long as the gateway runs.
Task<void> KeepHealthy(GatewayState& state, const std::shared_ptr<const ProbeTarget>& target)
{
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        // Often enough that a short interval (tests, the bench) is kept to within a quarter.
        const auto interval = state.pool.Health().probeInterval;
        tick.expires_after(std::clamp<std::chrono::milliseconds>(
            interval / 4, std::chrono::milliseconds(20), std::chrono::seconds(1)));
        asio::error_code ec;
        co_await tick.async_wait(Into(ec));
        if (ec)
            co_return;
        for (ForwarderPtr& forwarder : state.pool.DueForProbe())
            asio::co_spawn(tick.get_executor(), ProbeOne(std::move(forwarder), target, state),
                           asio::detached);
    }
}

// The direct entries and the country codes; false when the frame does not read.
bool ReadDirect(const Frame& frame, RouteTable& routes)
{
    FrameReader in(frame);
    const std::string entries = in.Text();
    const std::uint64_t count = in.U64();
    std::vector<std::string> countries;
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i)
        countries.push_back(in.Text());
    if (!in.complete())
        return false;
    routes.Configure(routing::DirectRules::Parse(entries), std::move(countries));
    return true;
}

} // namespace

int main()
{
    MakeStandardDescriptorsValid();
    if (!StartedWithChannel(
            "quillbox-gateway: the local proxy gateway of quillbox; quillbox starts it\n"))
        return 2;
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    if (!SendFrame(kChildChannelFd,
                   FrameWriter(FrameType::Hello).U32(kGatewayProtocolVersion).Take()))
        return 0;

    // The state outlives the loop: connections still open when it stops refer to it.
    GatewayState state;
    state.limits = GatewayLimits::FromEnvironment();
    asio::io_context io(1);
    Listener listener(io, state);
    enum class Stage
    {
        Greeted,
        Listening,
        Failed,
    } stage = Stage::Greeted;

    std::vector<ForwarderPtr> left;
    // Until the program says, a probe only connects to the upstream's port.
    auto probeTarget = std::make_shared<const ProbeTarget>();
    ControlChannel* control = nullptr;
    state.onLeft = [&](const ForwarderPtr& forwarder) {
        std::fprintf(stderr, "quillbox-gateway: %s left the pool, failing for too long\n",
                     forwarder->Name().c_str());
        // Several may leave in one turn of the loop: one report for them all.
        if (left.empty()) {
            asio::post(io, [&] {
                control->Send(StatusFrame(state, left));
                left.clear();
            });
        }
        left.push_back(forwarder);
    };

    // The counts reach the program at most once a second, however busy the gateway is.
    asio::steady_timer countsTimer(io);
    bool countsPending = false;
    state.onCounted = [&] {
        if (countsPending)
            return;
        countsPending = true;
        countsTimer.expires_after(std::chrono::seconds(1));
        countsTimer.async_wait([&](const asio::error_code& ec) {
            countsPending = false;
            if (!ec)
                control->Send(StatusFrame(state, {}));
        });
    };

    ControlChannel channelToProgram(
        io, kChildChannelFd,
        [&](const Frame& frame) {
            if (frame.type == FrameType::GatewayListen && stage == Stage::Greeted) {
                FrameReader in(frame);
                const std::uint16_t port = in.U16();
                const std::int32_t strategy = in.I32();
                const HealthPolicy health = state.pool.Health();
                state.pool = UpstreamPool(StrategyOf(strategy));
                state.pool.SetHealth(health);
                std::string failure;
                if (const auto addresses = listener.Listen(port, failure)) {
                    stage = Stage::Listening;
                    asio::co_spawn(io, KeepHealthy(state, probeTarget), asio::detached);
                    control->Send(FrameWriter(FrameType::GatewayListening).Text(*addresses).Take());
                } else {
                    stage = Stage::Failed;
                    std::fprintf(stderr, "quillbox-gateway: cannot listen on port %u\n", port);
                    control->Send(FrameWriter(FrameType::GatewayFailure).Text(failure).Take());
                }
                return true;
            }
            if (frame.type == FrameType::GatewayPool && stage == Stage::Listening) {
                auto pool = ReadPool(frame, state.ownPort);
                if (!pool)
                    return false;
                state.pool.Replace(std::move(*pool));
                control->Send(StatusFrame(state, {}));
                return true;
            }
            if (frame.type == FrameType::GatewayHealth && stage == Stage::Listening) {
                if (!ReadHealth(frame, state, probeTarget))
                    return false;
                control->Send(StatusFrame(state, {}));
                return true;
            }
            if (frame.type == FrameType::GatewayDirect && stage == Stage::Listening) {
                if (!ReadDirect(frame, state.routes))
                    return false;
                control->Send(StatusFrame(state, {}));
                return true;
            }
            return false;
        },
        [&] { io.stop(); });
    control = &channelToProgram;
    channelToProgram.Start();
    io.run();
    // The program has gone: every connection ends with the process.
    std::fflush(stderr);
    std::_Exit(0);
}
