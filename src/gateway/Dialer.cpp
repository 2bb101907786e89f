/*
 * Dial resolves the upstream's host, connects to it and passes the socket to the handshake for its
 * protocol, all under one Deadline. When that expires, its callback cancels both lookups and
 * closes the socket, so the step in progress ends with an error. ReadAtLeast is a separate helper
 * for data that arrives in pieces.
 */
#include "Dialer.h"

#include "HttpProxy.h"
#include "Socks4.h"
#include "Socks5.h"

Task<bool> ReadAtLeast(tcp::socket& socket, std::string& buffer, std::size_t count)
{
    char chunk[4096];
    while (buffer.size() < count) {
        asio::error_code ec;
        // A read can bring more than is still needed, and the surplus stays in buffer: holding 3
        // bytes with count 10, a read of 20 ends the loop at 23.
        const std::size_t got = co_await socket.async_read_some(asio::buffer(chunk), Into(ec));
        if (ec)
            co_return false;
        buffer.append(chunk, got);
    }
    co_return true;
}

Task<DialResult> Dial(tcp::socket& upstream, const Forwarder& forwarder, const DialRequest& request)
{
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::resolver targetResolver(executor);
    // The callback uses the resolvers by reference, so they are declared before the deadline and
    // outlive it.
    Deadline deadline(executor, request.deadline, [&] {
        resolver.cancel();
        targetResolver.cancel();
        asio::error_code ignored;
        upstream.close(ignored);
    });

    // SOCKS4 carries only IPv4: a host name is resolved here first.
    std::array<std::uint8_t, 4> socks4Address{};
    if (forwarder.protocol == ProxyProtocol::Socks4) {
        const auto found = co_await ResolveForSocks4(targetResolver, request.target,
                                                     request.ownPort, socks4Address);
        // Time lost on this lookup is charged to the target, as the upstream has not been
        // contacted yet.
        if (deadline.expired())
            co_return DialResult{DialOutcome::TargetFailed, socks5::kHostUnreachable, {}};
        if (found != DialOutcome::Connected)
            co_return DialResult{found, socks5::kHostUnreachable, {}};
    }

    asio::error_code ec;
    const auto endpoints = co_await resolver.async_resolve(
        forwarder.host, std::to_string(forwarder.port), tcp::resolver::numeric_service, Into(ec));
    if (!ec)
        co_await asio::async_connect(upstream, endpoints, Into(ec));
    // The default result is UpstreamFailed with a general failure, whether the lookup or the
    // connect failed.
    if (ec)
        co_return DialResult{};
    upstream.set_option(tcp::no_delay(true), ec);
    if (!request.tunnel)
        co_return DialResult{DialOutcome::Connected, socks5::kSucceeded, {}};

    DialResult result;
    switch (forwarder.protocol) {
    case ProxyProtocol::Http:
        result = co_await HttpConnectHandshake(upstream, forwarder, request.target);
        break;
    case ProxyProtocol::Socks5:
        result = co_await Socks5ClientHandshake(upstream, forwarder, request.target);
        break;
    case ProxyProtocol::Socks4:
        result =
            co_await Socks4ClientHandshake(upstream, forwarder, socks4Address, request.target.port);
        break;
    }
    // An expiry overrides even a handshake that succeeded, because the callback has closed the
    // socket.
    if (deadline.expired())
        co_return DialResult{};
    co_return result;
}
