/*
 * DialDirect gathers the target's addresses, turns them into endpoints and tries these in order on
 * the caller's socket. The addresses come from the caller's list, from the host itself when it is
 * a literal, or from a lookup. Whatever the source, they are checked against the gateway's own
 * port before a connection is attempted, and one Deadline spans both lookup and connect.
 */
#include "DirectDial.h"

#include "Router.h"

namespace {

// An IPv4 address sits in the last four of the 16 bytes, hence the offset of 12; an IPv6 address
// fills them all.
tcp::endpoint EndpointOf(const routing::IpAddress& address, std::uint16_t port)
{
    if (address.v4) {
        asio::ip::address_v4::bytes_type v4;
        std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.begin());
        return {asio::ip::address_v4(v4), port};
    }
    asio::ip::address_v6::bytes_type v6;
    std::copy(address.bytes.begin(), address.bytes.end(), v6.begin());
    return {asio::ip::address_v6(v6), port};
}

// Errors without a code of their own here become host unreachable. After several endpoints, ec is
// the error of the last one tried.
std::uint8_t ReplyFor(const asio::error_code& ec)
{
    if (ec == asio::error::connection_refused)
        return socks5::kConnectionRefused;
    if (ec == asio::error::network_unreachable)
        return socks5::kNetworkUnreachable;
    return socks5::kHostUnreachable;
}

} // namespace

Task<DialResult> DialDirect(tcp::socket& socket, const Target& target,
                            const std::vector<routing::IpAddress>* known,
                            std::chrono::milliseconds deadline, std::uint16_t ownPort)
{
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    Deadline expiry(executor, deadline, [&] {
        resolver.cancel();
        asio::error_code ignored;
        socket.close(ignored);
    });

    std::vector<routing::IpAddress> addresses;
    // A list that is given but empty is not looked up again: it ends as TargetFailed below.
    if (known) {
        addresses = *known;
    } else if (const auto literal = routing::IpAddress::Parse(target.host)) {
        addresses.push_back(*literal);
    } else {
        asio::error_code ec;
        const auto results = co_await resolver.async_resolve(
            target.host, std::to_string(target.port), tcp::resolver::numeric_service, Into(ec));
        if (!ec)
            addresses = AddressesOf(results);
    }
    if (addresses.empty())
        co_return DialResult{DialOutcome::TargetFailed, socks5::kHostUnreachable, {}};

    std::vector<tcp::endpoint> endpoints;
    // One address that is the gateway itself forbids the whole target, even if the others are
    // fine, since connecting starts only after this loop.
    for (const routing::IpAddress& address : addresses) {
        tcp::endpoint endpoint = EndpointOf(address, target.port);
        // A name may resolve to this machine: the gateway's own port would loop back into it.
        if (IsGatewayItself(endpoint.address().to_string(), target.port, ownPort))
            co_return DialResult{DialOutcome::Forbidden, socks5::kNotAllowed, {}};
        endpoints.push_back(endpoint);
    }
    asio::error_code ec;
    co_await asio::async_connect(socket, endpoints, Into(ec));
    // The deadline is asked first for the reply: the error left by the closed socket would
    // otherwise read as host unreachable. It also counts without an error, as the socket may have
    // been closed just after connecting.
    if (ec || expiry.expired()) {
        const std::uint8_t reply =
            expiry.expired() ? std::uint8_t{socks5::kTtlExpired} : ReplyFor(ec);
        co_return DialResult{DialOutcome::TargetFailed, reply, {}};
    }
    socket.set_option(tcp::no_delay(true), ec);
    co_return DialResult{DialOutcome::Connected, socks5::kSucceeded, {}};
}
