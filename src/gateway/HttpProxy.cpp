#include "HttpProxy.h"

namespace {

// The longest answer head an upstream may send to CONNECT.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

} // namespace

Task<void> AnswerAndClose(tcp::socket& client, std::string bytes)
{
    asio::error_code ec;
    co_await asio::async_write(client, asio::buffer(bytes), Into(ec));
    if (!ec) {
        client.shutdown(tcp::socket::shutdown_send, ec);
        // Whatever the client still sends is read and dropped for a moment: closing with unread
        // bytes would reset the connection and could take our answer with it.
        Deadline linger(co_await asio::this_coro::executor, std::chrono::seconds(2), [&] {
            asio::error_code ignored;
            client.close(ignored);
        });
        char sink[4096];
        std::size_t dropped = 0;
        while (!ec && dropped < 1024 * 1024) {
            dropped += co_await client.async_read_some(asio::buffer(sink), Into(ec));
        }
    }
    client.close(ec);
}

Task<std::optional<HttpRequest>> ReadHttpRequest(tcp::socket& client, std::string buffer,
                                                 std::size_t maxHead)
{
    char chunk[4096];
    std::optional<std::size_t> end;
    while (!(end = HeadEnd(buffer))) {
        if (buffer.size() >= maxHead) {
            co_await AnswerAndClose(
                client, ErrorResponse(431, "Request Header Fields Too Large", "请求头过大\n"));
            co_return std::nullopt;
        }
        asio::error_code ec;
        const std::size_t got = co_await client.async_read_some(asio::buffer(chunk), Into(ec));
        if (ec)
            co_return std::nullopt;
        buffer.append(chunk, got);
    }
    if (*end > maxHead) {
        co_await AnswerAndClose(
            client, ErrorResponse(431, "Request Header Fields Too Large", "请求头过大\n"));
        co_return std::nullopt;
    }
    auto head = ParseRequestHead(std::string_view(buffer).substr(0, *end));
    if (!head) {
        co_await AnswerAndClose(client, ErrorResponse(400, "Bad Request", "无法识别的代理请求\n"));
        co_return std::nullopt;
    }
    co_return HttpRequest{std::move(*head), buffer.substr(*end)};
}

Task<DialResult> HttpConnectHandshake(tcp::socket& upstream, const Forwarder& forwarder,
                                      const Target& target)
{
    const std::string request = ConnectRequest(target, forwarder.user, forwarder.password);
    asio::error_code ec;
    co_await asio::async_write(upstream, asio::buffer(request), Into(ec));
    if (ec)
        co_return DialResult{};
    std::string answer;
    char chunk[4096];
    std::optional<std::size_t> end;
    while (!(end = HeadEnd(answer))) {
        if (answer.size() >= kMaxAnswerHead)
            co_return DialResult{};
        const std::size_t got = co_await upstream.async_read_some(asio::buffer(chunk), Into(ec));
        if (ec)
            co_return DialResult{};
        answer.append(chunk, got);
    }
    const auto status = ResponseStatus(answer);
    if (!status)
        co_return DialResult{};
    if (*status >= 200 && *status < 300)
        co_return DialResult{DialOutcome::Connected, socks5::kSucceeded, answer.substr(*end)};
    // A 5xx is how HTTP proxies say they could not reach the target (tinyproxy: "500 Unable to
    // connect"); a 4xx (credentials, rules, no CONNECT) is the upstream refusing us.
    if (*status >= 500 && *status < 600)
        co_return DialResult{DialOutcome::TargetFailed, socks5::kHostUnreachable, {}};
    co_return DialResult{};
}
