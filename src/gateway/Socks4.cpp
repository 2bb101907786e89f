/*
 * Reaches a target through a SOCKS4 upstream in two steps: the target is first turned into four
 * address bytes, then these are sent in the connect request and the reply is judged. Connected
 * from the first step means only that an address was found.
 */
#include "Socks4.h"

Task<DialOutcome> ResolveForSocks4(tcp::resolver& resolver, const Target& target,
                                   std::uint16_t ownPort, std::array<std::uint8_t, 4>& address)
{
    const HostKind kind = KindOf(target.host);
    if (kind == HostKind::IPv6)
        co_return DialOutcome::Skipped;
    if (kind == HostKind::IPv4) {
        address = asio::ip::make_address_v4(target.host).to_bytes();
        co_return DialOutcome::Connected;
    }
    asio::error_code ec;
    // Asking for IPv4 alone keeps to_v4() below from throwing on an IPv6 entry.
    const auto found =
        co_await resolver.async_resolve(tcp::v4(), target.host, std::to_string(target.port),
                                        tcp::resolver::numeric_service, Into(ec));
    if (ec || found.empty())
        co_return DialOutcome::TargetFailed;
    const auto v4 = found.begin()->endpoint().address().to_v4();
    if (v4.is_loopback() && target.port == ownPort)
        co_return DialOutcome::Forbidden;
    address = v4.to_bytes();
    co_return DialOutcome::Connected;
}

Task<DialResult> Socks4ClientHandshake(tcp::socket& upstream, const Forwarder& forwarder,
                                       const std::array<std::uint8_t, 4>& address,
                                       std::uint16_t port)
{
    const std::string request = socks4::ConnectRequest(address, port, forwarder.user);
    asio::error_code ec;
    co_await asio::async_write(upstream, asio::buffer(request), Into(ec));
    std::string answer;
    if (ec || !co_await ReadAtLeast(upstream, answer, 8) || answer[0] != 0)
        co_return DialResult{};
    const auto reply = static_cast<std::uint8_t>(answer[1]);
    // The reply is 8 bytes, but a read may bring more: of 11 bytes, the last 3 are already the
    // tunnel's and go on as leftover.
    if (reply == socks4::kGranted)
        co_return DialResult{DialOutcome::Connected, socks5::kSucceeded, answer.substr(8)};
    // "Rejected or failed" cannot tell a dead target from a proxy that refuses us: not held
    // against the upstream.
    if (reply == socks4::kRejected)
        co_return DialResult{DialOutcome::TargetFailed, socks5::kGeneralFailure, {}};
    co_return DialResult{};
}
