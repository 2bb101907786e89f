#include "MixedFront.h"

#include "Dialer.h"
#include "HttpProxy.h"
#include "Relay.h"
#include "Socks5.h"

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

enum class Front
{
    Http,
    Socks5,
};

constexpr std::string_view kNoUpstream = "无法通过上游代理连接目标：没有可用的上游代理\n";
constexpr std::string_view kSelf = "不能通过本网关连接本网关\n";

Task<void> Fail(tcp::socket& client, Front front, std::uint8_t socksReply, int httpStatus)
{
    if (front == Front::Socks5) {
        const auto bytes = socks5::ReplyBytes(socksReply);
        co_await AnswerAndClose(client, std::string(bytes.begin(), bytes.end()));
    } else if (httpStatus == 403) {
        co_await AnswerAndClose(client, ErrorResponse(403, "Forbidden", kSelf));
    } else {
        co_await AnswerAndClose(client, ErrorResponse(502, "Bad Gateway", kNoUpstream));
    }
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
    }
    headDeadline.reset();

    if (IsGatewayItself(target.host, target.port, state.ownPort)) {
        co_await Fail(client, front, socks5::kNotAllowed, 403);
        co_return;
    }

    // A plain request to an HTTP upstream goes as it is; everything else through a tunnel.
    const bool plainHttp = front == Front::Http && !http->head.connect;
    std::uint8_t lastReply = socks5::kGeneralFailure;
    // Anything but a plain request carries the client's own bytes, mostly TLS: only through
    // upstreams that can tunnel them.
    const auto candidates = state.pool.Candidates(
        static_cast<std::size_t>(state.limits.triesPerClient),
        plainHttp ? UpstreamPool::Carry::PlainHttp : UpstreamPool::Carry::Tunnel);
    for (const ForwarderPtr& forwarder : candidates) {
        DialRequest request{target, !(plainHttp && forwarder->protocol == ProxyProtocol::Http),
                            state.limits.upstreamHandshake, state.ownPort};
        tcp::socket upstream(executor);
        DialResult result = co_await Dial(upstream, *forwarder, request);
        switch (result.outcome) {
        case DialOutcome::Connected:
            break;
        case DialOutcome::UpstreamFailed:
            if (state.pool.Failed(forwarder) && state.onLeft)
                state.onLeft(forwarder);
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
            co_await Fail(client, front, socks5::kNotAllowed, 403);
            co_return;
        }
        if (!client.is_open())
            co_return;
        state.pool.Succeeded(forwarder);

        // Our answer to the client, then what each side has sent ahead.
        std::string toClient;
        std::string toUpstream;
        if (front == Front::Socks5) {
            const auto bytes = socks5::ReplyBytes(socks5::kSucceeded);
            toClient.assign(bytes.begin(), bytes.end());
            toUpstream = std::move(early);
        } else if (http->head.connect) {
            toClient = "HTTP/1.1 200 Connection established\r\n\r\n";
            toUpstream = std::move(http->body);
        } else {
            toUpstream =
                ForwardedHead(http->head, !request.tunnel, forwarder->user, forwarder->password) +
                http->body;
        }
        toClient += result.leftover;
        // A side that takes nothing is as good as idle.
        Deadline stalled(executor, state.limits.idle, [&] {
            asio::error_code ignored;
            client.close(ignored);
            upstream.close(ignored);
        });
        if (!toClient.empty())
            co_await asio::async_write(client, asio::buffer(toClient), Into(ec));
        if (!ec && !toUpstream.empty())
            co_await asio::async_write(upstream, asio::buffer(toUpstream), Into(ec));
        if (ec)
            co_return;
        StartRelay(std::move(client), std::move(upstream), state.limits.idle, std::move(slot));
        co_return;
    }
    co_await Fail(client, front, lastReply, 502);
}
