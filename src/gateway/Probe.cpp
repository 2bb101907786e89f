#include "Probe.h"

#include "Dialer.h"

#include <algorithm>
#include <cctype>

namespace {

// The most of a probe's answer that is read: the check page is small.
constexpr std::size_t kMaxProbeAnswer = 256 * 1024;

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Reads until the upstream ends the answer (the request said "Connection: close"), or the text
// looked for is in its body.
Task<void> ReadAnswer(tcp::socket& socket, std::string& answer, std::string_view expect)
{
    char chunk[4096];
    while (answer.size() < kMaxProbeAnswer) {
        if (!expect.empty()) {
            const auto end = HeadEnd(answer);
            if (end && std::string_view(answer).substr(*end).find(expect) != std::string_view::npos)
                co_return;
        }
        asio::error_code ec;
        const std::size_t got = co_await socket.async_read_some(asio::buffer(chunk), Into(ec));
        if (ec)
            co_return;
        answer.append(chunk, got);
    }
}

Task<bool> ConnectOnly(tcp::socket& socket, const Forwarder& forwarder)
{
    tcp::resolver resolver(co_await asio::this_coro::executor);
    asio::error_code ec;
    const auto endpoints = co_await resolver.async_resolve(
        forwarder.host, std::to_string(forwarder.port), tcp::resolver::numeric_service, Into(ec));
    if (!ec)
        co_await asio::async_connect(socket, endpoints, Into(ec));
    co_return !ec;
}

} // namespace

std::optional<ProbeTarget> ProbeTargetOf(std::string_view url, std::string expect)
{
    ProbeTarget target;
    target.expect = std::move(expect);
    if (url.empty())
        return target;
    if (StartsWithNoCase(url, "https://")) {
        std::string_view rest = url.substr(8);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        target.tunnelOnly = ParseAuthority(rest, 443);
        if (!target.tunnelOnly)
            return std::nullopt;
        return target;
    }
    const std::string head = "GET " + std::string(url) + " HTTP/1.1\r\n\r\n";
    target.request = ParseRequestHead(head);
    if (!target.request)
        return std::nullopt;
    return target;
}

Task<std::optional<std::chrono::milliseconds>> Probe(const Forwarder& forwarder,
                                                     const ProbeTarget& target,
                                                     const GatewayLimits& limits,
                                                     std::uint16_t ownPort)
{
    const auto executor = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    const auto took = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    };
    tcp::socket socket(executor);
    Deadline deadline(executor, limits.probe, [&] {
        asio::error_code ignored;
        socket.close(ignored);
    });

    if (!target.request && !target.tunnelOnly) {
        const bool connected = co_await ConnectOnly(socket, forwarder);
        if (!connected || deadline.expired())
            co_return std::nullopt;
        co_return took();
    }

    // An HTTP upstream is asked as a proxy is (absolute-form); any other opens a tunnel to the
    // check's host first and is asked as the server itself is.
    const bool plain = target.request && forwarder.protocol == ProxyProtocol::Http;
    const Target& to = target.request ? target.request->target : *target.tunnelOnly;
    // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
    // Its connect and handshake get what traffic's would: a dead upstream is found as soon.
    const DialRequest request{
        to, !plain, std::min(limits.probe, limits.UpstreamDeadline(forwarder.latencyMs)), ownPort};
    const DialResult dialed = co_await Dial(socket, forwarder, request);
    if (dialed.outcome != DialOutcome::Connected || deadline.expired())
        co_return std::nullopt;
    if (!target.request)
        co_return took();

    const std::string head =
        ForwardedHead(*target.request, plain, forwarder.user, forwarder.password);
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(head), Into(ec));
    if (ec || deadline.expired())
        co_return std::nullopt;
    std::string answer = dialed.leftover;
    co_await ReadAnswer(socket, answer, target.expect);
    if (deadline.expired())
        co_return std::nullopt;
    const auto end = HeadEnd(answer);
    const auto status = ResponseStatus(answer);
    if (!end || !status || *status < 200 || *status >= 300)
        co_return std::nullopt;
    if (!target.expect.empty() &&
        std::string_view(answer).substr(*end).find(target.expect) == std::string_view::npos)
        co_return std::nullopt;
    co_return took();
}
