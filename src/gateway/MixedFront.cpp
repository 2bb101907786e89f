#include "MixedFront.h"

#include "Dialer.h"
#include "DirectDial.h"
#include "HttpProxy.h"
#include "Relay.h"
#include "Router.h"
#include "SiteKey.h"
#include "Socks5.h"

#include <list>
#include <optional>

namespace {

// Holds the client's place among the connections at once.
struct ClientSlot
{
    explicit ClientSlot(GatewayState& state) : state_(state) { ++state_.clients; }
    ~ClientSlot() { --state_.clients; }
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;
    GatewayState& state_;
};

// Holds the client's entry among the silent ones until its head has come whole, or it has gone.
class SilentWhileWaiting
{
public:
    SilentWhileWaiting(GatewayState& state, tcp::socket& client)
        : list_(state.silent), at_(list_.insert(list_.end(), [&client] {
              asio::error_code ignored;
              client.close(ignored);
          }))
    {}
    ~SilentWhileWaiting() { End(); }
    SilentWhileWaiting(const SilentWhileWaiting&) = delete;
    SilentWhileWaiting& operator=(const SilentWhileWaiting&) = delete;
    void End()
    {
        if (!ended_)
            list_.erase(at_);
        ended_ = true;
    }

private:
    std::list<std::function<void()>>& list_;
    std::list<std::function<void()>>::iterator at_;
    bool ended_ = false;
};

enum class Front
{
    Http,
    Socks5,
};

constexpr std::string_view kNoUpstream = "无法通过上游代理连接目标：没有可用的上游代理\n";
constexpr std::string_view kSelf = "不能通过本网关连接本网关\n";
constexpr std::string_view kDirectFailed = "无法直连目标（直连规则指定，不经上游代理）\n";
constexpr std::string_view kDirectTimeout = "直连目标超时（直连规则指定，不经上游代理）\n";
constexpr std::string_view kPoolEmpty = "上游代理池为空，正在补充，请稍后再试\n";
constexpr std::string_view kNoAnswer = "上游代理收下请求后没有应答；请求不能重发，未再尝试\n";
// The longest request body held here whole, so that it may be sent again.
constexpr std::size_t kLongestHeldBody = 64 * 1024;
// How long an HTTP client is asked to wait when the pool is empty: about one refill.
constexpr std::string_view kRetryAfter = "Retry-After: 30\r\n";

// Why the gateway answers a client itself.
enum class Refusal
{
    NoUpstream, // every upstream tried failed (502)
    Self,       // the target is the gateway itself (403)
    PoolEmpty,  // no upstream is in service (503, Retry-After)
    NoAnswer,   // an upstream took a request that may not be sent again, and never answered (502)
};

Task<void> Fail(tcp::socket& client, Front front, std::uint8_t socksReply, Refusal why)
{
    if (front == Front::Socks5) {
        const auto bytes = socks5::ReplyBytes(socksReply);
        co_await AnswerAndClose(client, std::string(bytes.begin(), bytes.end()));
        co_return;
    }
    switch (why) {
    case Refusal::NoUpstream:
        co_await AnswerAndClose(client, ErrorResponse(502, "Bad Gateway", kNoUpstream));
        break;
    case Refusal::Self:
        co_await AnswerAndClose(client, ErrorResponse(403, "Forbidden", kSelf));
        break;
    case Refusal::PoolEmpty:
        co_await AnswerAndClose(client,
                                ErrorResponse(503, "Service Unavailable", kPoolEmpty, kRetryAfter));
        break;
    case Refusal::NoAnswer:
        co_await AnswerAndClose(client, ErrorResponse(502, "Bad Gateway", kNoAnswer));
        break;
    }
}

// A direct connection that failed: the client hears why, and nothing is tried through the pool.
// Only an HTTP client's text differs from a failure through the pool.
Task<void> FailDirect(tcp::socket& client, Front front, std::uint8_t socksReply)
{
    if (front == Front::Socks5 || socksReply == socks5::kNotAllowed) {
        co_await Fail(client, front, socksReply, Refusal::Self);
    } else if (socksReply == socks5::kTtlExpired) {
        co_await AnswerAndClose(client, ErrorResponse(504, "Gateway Timeout", kDirectTimeout));
    } else {
        co_await AnswerAndClose(client, ErrorResponse(502, "Bad Gateway", kDirectFailed));
    }
}

// Once the way to the target is open: our answer to the client, and what goes on to the far side
// (the upstream or the target) ahead of the relay.
struct Opening
{
    std::string toClient;
    std::string toFarSide;
};

// A plain request goes on as a head of ours: in absolute-form with the upstream's login to an
// HTTP upstream (upstream set, absoluteForm), else in origin-form as to the server itself.
Opening OpeningFor(Front front, std::optional<HttpRequest>& http, std::string early,
                   const Forwarder* upstream, bool absoluteForm)
{
    Opening opening;
    if (front == Front::Socks5) {
        const auto bytes = socks5::ReplyBytes(socks5::kSucceeded);
        opening.toClient.assign(bytes.begin(), bytes.end());
        opening.toFarSide = std::move(early);
    } else if (http->head.connect) {
        opening.toClient = "HTTP/1.1 200 Connection established\r\n\r\n";
        opening.toFarSide = std::move(http->body);
    } else {
        opening.toFarSide =
            ForwardedHead(http->head, absoluteForm, upstream ? upstream->user : std::string_view(),
                          upstream ? upstream->password : std::string_view()) +
            http->body;
    }
    return opening;
}

// The client's connection once the way to its target is open: our answer to the client, what
// each side sent ahead, then the relay, which holds the client's place until it ends.
Task<void> Carry(tcp::socket client, tcp::socket farSide, Opening opening,
                 const GatewayLimits& limits, std::shared_ptr<void> slot)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::error_code ec;
    // A side that takes nothing is as good as idle.
    Deadline stalled(executor, limits.idle, [&] {
        asio::error_code ignored;
        client.close(ignored);
        farSide.close(ignored);
    });
    if (!opening.toClient.empty())
        co_await asio::async_write(client, asio::buffer(opening.toClient), Into(ec));
    if (!ec && !opening.toFarSide.empty())
        co_await asio::async_write(farSide, asio::buffer(opening.toFarSide), Into(ec));
    if (ec)
        co_return;
    StartRelay(std::move(client), std::move(farSide), limits.idle, std::move(slot));
}

// The gateway's own connection to the target.
Task<void> ServeDirect(tcp::socket client, Front front, const Target& target,
                       std::optional<HttpRequest>& http, std::string early, GatewayState& state,
                       std::shared_ptr<ClientSlot> slot)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    const DialResult result =
        co_await DialDirect(socket, target, state.routes.KnownAddresses(target.host),
                            state.limits.upstreamHandshake, state.ownPort);
    if (result.outcome != DialOutcome::Connected) {
        co_await FailDirect(client, front, result.socksReply);
        co_return;
    }
    if (!client.is_open())
        co_return;
    ++state.directConnections;
    if (state.onCounted)
        state.onCounted();
    // As to a server: origin-form, the client's proxy headers dropped, no upstream's login.
    co_await Carry(std::move(client), std::move(socket),
                   OpeningFor(front, http, std::move(early), nullptr, false), state.limits,
                   std::move(slot));
}

// How a plain request held whole fared on one upstream.
enum class Answer
{
    Started,  // its first bytes came
    NotWhole, // the upstream failed before it had the whole request: any method may go again
    Ended,    // it had the request and ended without a byte: perhaps the target's doing
    Silent,   // it had the request and said nothing in time: as a dead upstream does
};

// Holds the request's entry among those its upstream holds, until its answer has started or it
// has gone.
class HeldBy
{
public:
    HeldBy(Forwarder& forwarder, std::function<void()> cut)
        : list_(forwarder.held), at_(list_.insert(list_.end(), std::move(cut)))
    {}
    ~HeldBy() { list_.erase(at_); }
    HeldBy(const HeldBy&) = delete;
    HeldBy& operator=(const HeldBy&) = delete;

private:
    std::list<std::function<void()>>& list_;
    std::list<std::function<void()>>::iterator at_;
};

// mayGoAgain: the request may be sent again, so should the upstream go to rest meanwhile
// (another connection or a probe found it dead), its answer is waited for no longer.
Task<Answer> SendAndAwaitAnswer(tcp::socket& upstream, Forwarder& forwarder, bool mayGoAgain,
                                const std::string& request, std::string& first,
                                std::chrono::milliseconds within)
{
    const auto close = [&] {
        asio::error_code ignored;
        upstream.close(ignored);
    };
    Deadline deadline(co_await asio::this_coro::executor, within, close);
    std::optional<HeldBy> held;
    if (mayGoAgain)
        held.emplace(forwarder, close);
    asio::error_code ec;
    co_await asio::async_write(upstream, asio::buffer(request), Into(ec));
    if (ec)
        co_return Answer::NotWhole;
    char chunk[16 * 1024];
    const std::size_t got = co_await upstream.async_read_some(asio::buffer(chunk), Into(ec));
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
        co_return Answer::Ended;
    if (ec || got == 0)
        co_return Answer::Silent;
    first.assign(chunk, got);
    co_return Answer::Started;
}

// Through the pool: up to triesPerClient upstreams in the strategy's order. A plain request held
// whole here goes to the next one also when an upstream fails after taking it, before any byte
// of the answer reached the client, as long as sending it again changes nothing the client could
// see twice: an idempotent method, or an upstream that never had all of it.
Task<void> ServeThroughPool(tcp::socket client, Front front, const Target& target,
                            std::optional<HttpRequest>& http, std::string early,
                            GatewayState& state, std::shared_ptr<ClientSlot> slot)
{
    // Every upstream gone or resting: the client is told so, and nothing goes direct.
    if (state.pool.InService() == 0) {
        co_await Fail(client, front, socks5::kGeneralFailure, Refusal::PoolEmpty);
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    // A plain request to an HTTP upstream goes as it is; everything else through a tunnel.
    const bool plainHttp = front == Front::Http && !http->head.connect;
    const std::optional<std::size_t> bodyLength =
        plainHttp ? BodyLength(http->head) : std::optional<std::size_t>();
    const bool whole = bodyLength && http->body.size() == *bodyLength;
    const bool idempotent = plainHttp && IsIdempotent(http->head.method);
    const auto failed = [&](const ForwarderPtr& forwarder) {
        if (state.pool.Failed(forwarder) && state.onLeft)
            state.onLeft(forwarder);
        if (state.onCounted)
            state.onCounted();
    };

    std::uint8_t lastReply = socks5::kGeneralFailure;
    // Anything but a plain request carries the client's own bytes, mostly TLS: only through
    // upstreams that can tunnel them.
    const auto candidates = state.pool.Candidates(
        static_cast<std::size_t>(state.limits.triesPerClient),
        plainHttp ? UpstreamPool::Carry::PlainHttp : UpstreamPool::Carry::Tunnel,
        state.pool.Kind() == StrategyKind::PerSite ? SiteOf(target.host) : std::string());
    for (const ForwarderPtr& forwarder : candidates) {
        DialRequest request{target, !(plainHttp && forwarder->protocol == ProxyProtocol::Http),
                            state.limits.UpstreamDeadline(forwarder->latencyMs), state.ownPort};
        tcp::socket upstream(executor);
        DialResult result = co_await Dial(upstream, *forwarder, request);
        switch (result.outcome) {
        case DialOutcome::Connected:
            break;
        case DialOutcome::UpstreamFailed:
            failed(forwarder);
            lastReply = result.socksReply;
            if (!socks5::BlamesTarget(lastReply))
                lastReply = socks5::kGeneralFailure;
            continue;
        case DialOutcome::TargetFailed:
            state.pool.Succeeded(forwarder); // it answered as a working proxy does
            lastReply = result.socksReply;
            continue;
        case DialOutcome::Skipped:
            continue;
        case DialOutcome::Forbidden:
            co_await Fail(client, front, socks5::kNotAllowed, Refusal::Self);
            co_return;
        }
        if (!client.is_open())
            co_return;

        Opening opening =
            OpeningFor(front, http, std::move(early), forwarder.get(), !request.tunnel);
        if (whole) {
            std::string first;
            const Answer answer =
                co_await SendAndAwaitAnswer(upstream, *forwarder, idempotent, opening.toFarSide,
                                            first, state.limits.answerStart);
            if (answer != Answer::Started) {
                // A target that hangs up at once would otherwise send every upstream it is tried
                // through to rest: only silence counts against the upstream (the probes judge the
                // rest).
                if (answer == Answer::Silent)
                    failed(forwarder);
                if (answer == Answer::NotWhole || idempotent)
                    continue;
                co_await Fail(client, front, socks5::kGeneralFailure, Refusal::NoAnswer);
                co_return;
            }
            opening.toFarSide.clear();
            opening.toClient = std::move(result.leftover) + first;
        } else {
            opening.toClient += result.leftover;
        }
        state.pool.Succeeded(forwarder);
        co_await Carry(std::move(client), std::move(upstream), std::move(opening), state.limits,
                       std::move(slot));
        co_return;
    }
    co_await Fail(client, front, lastReply, Refusal::NoUpstream);
}

} // namespace

Task<void> ServeClient(tcp::socket client, GatewayState& state)
{
    auto slot = std::make_shared<ClientSlot>(state);
    const auto executor = co_await asio::this_coro::executor;
    asio::error_code ec;
    client.set_option(tcp::no_delay(true), ec);

    // The head (or the SOCKS handshake) must come whole within the deadline.
    std::optional<Deadline> headDeadline;
    headDeadline.emplace(executor, state.limits.clientHandshake, [&] {
        asio::error_code ignored;
        client.close(ignored);
    });
    SilentWhileWaiting silent(state, client);
    char first = 0;
    co_await asio::async_read(client, asio::buffer(&first, 1), Into(ec));
    if (ec)
        co_return;

    const Front front = first == static_cast<char>(socks5::kVersion) ? Front::Socks5 : Front::Http;
    Target target;
    std::optional<HttpRequest> http;
    std::string early; // what the SOCKS5 client sent on ahead of our reply
    if (front == Front::Socks5) {
        auto asked = co_await ReadSocks5Request(client);
        if (!asked)
            co_return;
        target = std::move(asked->target);
        early = std::move(asked->early);
    } else {
        http = co_await ReadHttpRequest(client, std::string(1, first), state.limits.maxHead);
        if (!http)
            co_return;
        target = http->head.target;
        // A short body is read whole before any upstream is asked, so that the request can go
        // to the next one should the first fail (a client that waits for 100 Continue is not
        // kept waiting for it).
        const std::optional<std::size_t> body = BodyLength(http->head);
        if (!http->head.connect && body && *body > http->body.size() && *body <= kLongestHeldBody &&
            !ExpectsContinue(http->head) && !co_await ReadAtLeast(client, http->body, *body))
            co_return;
    }
    headDeadline.reset();
    silent.End();

    if (IsGatewayItself(target.host, target.port, state.ownPort)) {
        co_await Fail(client, front, socks5::kNotAllowed, Refusal::Self);
        co_return;
    }
    const std::uint64_t resolvedBefore = state.routes.NamesResolved();
    const RouteTable::Way way =
        co_await RouteOf(state.routes, target, state.limits.upstreamHandshake);
    if (state.routes.NamesResolved() != resolvedBefore && state.onCounted)
        state.onCounted();
    if (way == RouteTable::Way::Direct) {
        co_await ServeDirect(std::move(client), front, target, http, std::move(early), state,
                             std::move(slot));
        co_return;
    }

    co_await ServeThroughPool(std::move(client), front, target, http, std::move(early), state,
                              std::move(slot));
}
