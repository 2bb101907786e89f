// The gateway: one loopback port that takes HTTP proxy and SOCKS5 clients and carries each
// connection through the pool of upstream proxies the program hands it. A process of its own,
// started by the program with a socket on kChildChannelFd (see NetworkProtocol.h); it ends when
// the program hangs up. One thread, one event loop.
#include "ChildProcess.h"
#include "ControlChannel.h"
#include "GatewayState.h"
#include "Listener.h"
#include "NetworkProtocol.h"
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

Frame StatusFrame(const GatewayState& state, const std::vector<ForwarderPtr>& left)
{
    FrameWriter status(FrameType::GatewayStatus);
    status.U64(state.pool.size()).U64(left.size());
    for (const ForwarderPtr& forwarder : left)
        status.I32(static_cast<std::int32_t>(forwarder->protocol))
            .Text(forwarder->host)
            .U16(forwarder->port);
    status.U64(state.directConnections).U64(state.routes.NamesResolved());
    return status.Take();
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
    ControlChannel* control = nullptr;
    state.onLeft = [&](const ForwarderPtr& forwarder) {
        std::fprintf(stderr, "quillbox-gateway: %s %s:%u left the pool after %d failures\n",
                     std::string(SchemeOf(forwarder->protocol)).c_str(), forwarder->host.c_str(),
                     forwarder->port, forwarder->failures);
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
                state.pool =
                    UpstreamPool(strategy == static_cast<std::int32_t>(StrategyKind::Rotate)
                                     ? StrategyKind::Rotate
                                     : StrategyKind::Fastest,
                                 state.limits.failuresToLeave);
                std::string failure;
                if (const auto addresses = listener.Listen(port, failure)) {
                    stage = Stage::Listening;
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
