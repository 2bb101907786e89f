/*
 * Keeps a gateway process running from a thread of its own and passes messages both ways. The
 * setters only store the newest value under the mutex and wake the thread through an eventfd; the
 * thread turns what is stored into frames and sends them. Run starts the process, awaits its
 * greeting and asks it to listen, and only then does Serve exchange settings and reports. The
 * callbacks are called on that thread, so they must not destroy the link, whose destructor joins
 * it.
 */
#include "GatewayLink.h"

#include "NetworkModuleProcess.h"
#include "NetworkProtocol.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

using userconfig::GatewayUpstream;

namespace {

// Beside the network module.
ProgramLocation& GatewayLocation()
{
    // One instance for the whole process, made on first use, so that a path overridden for a test
    // is the one Run later asks for.
    static ProgramLocation location(QUILLBOX_GATEWAY_PATH);
    return location;
}

// Mapped by name, so the two enums may number their values differently. A value outside the known
// ones ends as NotAsked.
GatewayHttps HttpsOnTheWire(userconfig::UpstreamHttps https)
{
    switch (https) {
    case userconfig::UpstreamHttps::Supported:
        return GatewayHttps::Supported;
    case userconfig::UpstreamHttps::NotSupported:
        return GatewayHttps::NotSupported;
    case userconfig::UpstreamHttps::NotAsked:
        break;
    }
    return GatewayHttps::NotAsked;
}

// The field order is the wire format of GatewayPool. An empty list still makes a valid frame, a
// count of 0, which replaces the gateway's pool with nothing.
Frame PoolFrame(const std::vector<GatewayUpstream>& upstreams)
{
    FrameWriter frame(FrameType::GatewayPool);
    frame.U64(upstreams.size());
    for (const GatewayUpstream& upstream : upstreams)
        frame.I32(static_cast<std::int32_t>(upstream.protocol))
            .Text(upstream.entry.host)
            .U16(upstream.entry.port)
            .Text(upstream.entry.user)
            .Text(upstream.entry.password)
            .I64(upstream.latencyMs)
            .I32(static_cast<std::int32_t>(HttpsOnTheWire(upstream.https)));
    return frame.Take();
}

// Gives nothing for an unknown protocol number, a payload that ends early or one with bytes left
// over, so a caller never sees half a report.
std::optional<GatewayReport> ReadReport(const Frame& frame)
{
    FrameReader in(frame);
    GatewayReport report;
    const auto readUpstreams = [&in](std::vector<GatewayUpstream>& into) {
        const std::uint64_t count = in.U64();
        // The count comes from the wire and is not used to reserve memory; a count larger than the
        // payload can hold stops at the first failed read, and complete() below then rejects the
        // report.
        for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
            GatewayUpstream upstream;
            const std::optional<ProxyProtocol> protocol = ProxyProtocolOf(in.I32());
            if (!protocol)
                return false;
            upstream.protocol = *protocol;
            upstream.entry.host = in.Text();
            upstream.entry.port = in.U16();
            into.push_back(std::move(upstream));
        }
        return true;
    };
    report.poolSize = in.U64();
    if (!readUpstreams(report.left))
        return std::nullopt;
    report.directConnections = in.U64();
    in.U64(); // the names the gateway resolved: a count for diagnosis, the tray shows none
    if (!readUpstreams(report.resting) || !in.complete())
        return std::nullopt;
    return report;
}

Frame DirectFrame(const GatewayDirectRoutes& routes)
{
    FrameWriter frame(FrameType::GatewayDirect);
    frame.Text(routes.entries).U64(routes.countries.size());
    for (const std::string& code : routes.countries)
        frame.Text(code);
    return frame.Take();
}

Frame HealthFrame(const GatewayHealth& health)
{
    return FrameWriter(FrameType::GatewayHealth)
        .Text(health.checkUrl)
        .Text(health.expect)
        .I64(health.probeInterval.count())
        .I64(health.giveUp.count())
        .Take();
}

} // namespace

GatewayLink::GatewayLink(std::uint16_t port, userconfig::GatewayStrategy strategy,
                         GatewayLinkCallbacks callbacks)
    : callbacks_(std::move(callbacks)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Started in the body, once all members are initialised, because Run uses them at once.
    thread_ = std::thread([this, port, strategy] { Run(port, strategy); });
}

GatewayLink::~GatewayLink()
{
    // The flag is set before the wake-up, so that a thread roused from poll finds it. The
    // descriptor is closed only after the join, as the thread polls and reads it until then.
    stop_ = true;
    Wake();
    thread_.join();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void GatewayLink::SetPool(std::vector<GatewayUpstream> upstreams)
{
    {
        const std::lock_guard lock(mutex_);
        // Replaces a pool not yet sent: of two calls made before the thread looks, only the second
        // reaches the gateway. Storing before Wake() ensures that the woken thread finds it.
        pending_ = std::move(upstreams);
    }
    Wake();
}

void GatewayLink::SetDirect(GatewayDirectRoutes routes)
{
    {
        const std::lock_guard lock(mutex_);
        pendingDirect_ = std::move(routes);
    }
    Wake();
}

void GatewayLink::SetHealth(GatewayHealth health)
{
    {
        const std::lock_guard lock(mutex_);
        pendingHealth_ = std::move(health);
    }
    Wake();
}

void GatewayLink::Wake()
{
    const std::uint64_t one = 1;
    // The result can be ignored: the write would block only with the counter at its limit, and
    // then the descriptor is readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void GatewayLink::Run(std::uint16_t port, userconfig::GatewayStrategy strategy)
{
    std::string error;
    std::unique_ptr<NetworkModuleProcess> gateway = NetworkModuleProcess::SpawnProgram(
        GatewayLocation().Path(), kGatewayProtocolVersion, error);
    // The stop flag is handed to each wait during start-up, so the destructor need not sit out a
    // slow gateway. A link being stopped reports no failure.
    if (!gateway || wakeFd_ < 0 || !gateway->AwaitGreeting(&stop_, error)) {
        if (!stop_)
            callbacks_.failed("网关程序无法启动（" + error + "）");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    Frame answer;
    if (!gateway->Send(FrameWriter(FrameType::GatewayListen)
                           .U16(port)
                           .I32(static_cast<std::int32_t>(strategy))
                           .Take()) ||
        gateway->Receive(answer, kGatewayListenAnswerRules, {deadline, &stop_}) !=
            ReceiveStatus::Received) {
        if (!stop_)
            callbacks_.failed("网关程序没有回应");
        return;
    }
    FrameReader in(answer);
    // Read before the type is looked at, since both answers the rules allow carry a single text:
    // the addresses or the reason.
    std::string text = in.Text();
    if (answer.type == FrameType::GatewayFailure) {
        gateway->End();
        if (!stop_)
            callbacks_.failed(std::move(text));
        return;
    }
    if (!stop_)
        callbacks_.listening(std::move(text));
    Serve(*gateway);
    gateway->End();
}

// Waits for reports from the gateway and for pools to hand to it, until the end.
void GatewayLink::Serve(NetworkModuleProcess& gateway)
{
    while (!stop_) {
        std::optional<std::vector<GatewayUpstream>> pool;
        std::optional<GatewayDirectRoutes> direct;
        std::optional<GatewayHealth> health;
        {
            // Swapping with empty optionals takes each value exactly once and keeps the lock
            // short; the sends below happen outside it, so a setter never waits for the socket.
            const std::lock_guard lock(mutex_);
            pool.swap(pending_);
            direct.swap(pendingDirect_);
            health.swap(pendingHealth_);
        }
        // Direct routes and health settings go ahead of the pool, so when all three are waiting
        // the gateway has them before the upstreams arrive.
        if (direct && !SendFrame(gateway.channel(), DirectFrame(*direct))) {
            callbacks_.lost();
            return;
        }
        if (health && !SendFrame(gateway.channel(), HealthFrame(*health))) {
            callbacks_.lost();
            return;
        }
        if (pool && !SendFrame(gateway.channel(), PoolFrame(*pool))) {
            callbacks_.lost();
            return;
        }
        // No time-out is needed: a setter that ran after the swap above has left the eventfd
        // readable, so poll returns at once. When a signal interrupts it, revents stay 0 and the
        // loop goes round again.
        pollfd waits[2] = {{gateway.channel(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            callbacks_.lost();
            return;
        }
        if (waits[1].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading resets the counter to 0, however many wake-ups it holds; left unread, it
            // would make every later poll return immediately.
            [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
        }
        if (stop_)
            return;
        // A hang-up goes the same way as a report: ReceiveFrame finds the stream closed, and the
        // link is reported lost.
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A report has begun: the rest of it follows at once from a gateway in step.
            Frame frame;
            const ReceiveWait wait{std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                   &stop_};
            std::optional<GatewayReport> report;
            if (ReceiveFrame(gateway.channel(), frame, kGatewayReportRules, wait) !=
                    ReceiveStatus::Received ||
                !(report = ReadReport(frame))) {
                // After a broken or unreadable report the position in the stream can't be relied
                // on, so the process is given up rather than read further.
                gateway.Kill();
                if (!stop_)
                    callbacks_.lost();
                return;
            }
            if (!stop_)
                callbacks_.reported(std::move(*report));
        }
    }
}

// Affects links whose thread has yet to ask for the path; a gateway already started keeps running.
void OverrideGatewayPathForTesting(std::optional<std::string> path)
{
    GatewayLocation().OverrideForTesting(std::move(path));
}
