/*
 * Speaks both ends of SOCKS5: as the server it reads a client's greeting and request, as the
 * client it takes an upstream through greeting, optional login and connect. Each step waits for
 * the bytes it needs, and whatever was read past the last message is handed on with the result, so
 * the tunnel's first bytes are not lost.
 */
#include "Socks5.h"

#include "HttpProxy.h"

#include <algorithm>

namespace {

// The reply is built from a byte range, not a C string, so zero bytes in it are kept.
Task<void> Refuse(tcp::socket& client, std::uint8_t reply)
{
    const auto bytes = socks5::ReplyBytes(reply);
    co_await AnswerAndClose(client, std::string(bytes.begin(), bytes.end()));
}

} // namespace

Task<std::optional<Socks5Request>> ReadSocks5Request(tcp::socket& client)
{
    // The version byte is gone: the method count, then the methods.
    std::string buffer;
    if (!co_await ReadAtLeast(client, buffer, 1))
        co_return std::nullopt;
    // The count is read as unsigned, since a plain char may be negative above 127. A count of 2
    // makes a greeting of 3 bytes; a count of 0 leaves no methods and is refused below.
    const std::size_t greeting = 1 + static_cast<unsigned char>(buffer[0]);
    if (!co_await ReadAtLeast(client, buffer, greeting))
        co_return std::nullopt;
    const std::string_view methods = std::string_view(buffer).substr(1, greeting - 1);
    if (methods.find(static_cast<char>(socks5::kNoAuth)) == std::string_view::npos) {
        const std::string none{static_cast<char>(socks5::kVersion),
                               static_cast<char>(socks5::kNoAcceptable)};
        co_await AnswerAndClose(client, none);
        co_return std::nullopt;
    }
    // A client that sends its request before our choice is fine: it stays in the buffer.
    buffer.erase(0, greeting);
    asio::error_code ec;
    const char chosen[] = {static_cast<char>(socks5::kVersion), static_cast<char>(socks5::kNoAuth)};
    co_await asio::async_write(client, asio::buffer(chosen), Into(ec));
    // Five bytes are the least that tell the request's length: the fifth is a host name's length,
    // or the first byte of an address.
    if (ec || !co_await ReadAtLeast(client, buffer, 5))
        co_return std::nullopt;
    // A peer that breaks the protocol here is closed without a reply; the refusals below answer a
    // client that does speak SOCKS5.
    if (buffer[0] != static_cast<char>(socks5::kVersion)) {
        client.close(ec);
        co_return std::nullopt;
    }
    if (buffer[1] != static_cast<char>(socks5::kConnect)) {
        co_await Refuse(client, socks5::kCommandNotSupported);
        co_return std::nullopt;
    }
    const auto atyp = static_cast<std::uint8_t>(buffer[3]);
    const auto addressBytes = socks5::AddressBytes(atyp, static_cast<std::uint8_t>(buffer[4]));
    if (!addressBytes) {
        co_await Refuse(client, socks5::kAddressNotSupported);
        co_return std::nullopt;
    }
    // Type 3, a host name, has a length byte before it, hence the extra 1. With 6 address bytes,
    // type 1 totals 10; with 13, type 3 totals 18.
    const std::size_t total = 4 + (atyp == 3 ? 1 : 0) + *addressBytes;
    if (!co_await ReadAtLeast(client, buffer, total))
        co_return std::nullopt;
    auto target = socks5::ParseAddress(atyp, std::string_view(buffer).substr(4, total - 4));
    if (!target) {
        co_await Refuse(client, socks5::kAddressNotSupported);
        co_return std::nullopt;
    }
    // Data the client sent right behind its request travels with it: it is already off the socket,
    // and no later read would find it.
    co_return Socks5Request{std::move(*target), buffer.substr(total)};
}

Task<DialResult> Socks5ClientHandshake(tcp::socket& upstream, const Forwarder& forwarder,
                                       const Target& target)
{
    const bool credentials = !forwarder.user.empty() || !forwarder.password.empty();
    // Built before anything is written, so a target that cannot be put into a request is Skipped
    // without a word to the upstream.
    const auto request = socks5::ConnectRequest(target);
    if (!request)
        co_return DialResult{DialOutcome::Skipped, socks5::kAddressNotSupported, {}};
    asio::error_code ec;
    const std::string greeting = socks5::Greeting(credentials);
    co_await asio::async_write(upstream, asio::buffer(greeting), Into(ec));
    std::string answer;
    // Exactly 2 bytes: the upstream has nothing more to say before our next message, and
    // answer.clear() below would drop any extra.
    if (ec || !co_await ReadAtLeast(upstream, answer, 2) || answer.size() != 2 ||
        answer[0] != static_cast<char>(socks5::kVersion))
        co_return DialResult{};
    const auto method = static_cast<std::uint8_t>(answer[1]);
    // A login is sent only when it was offered and the upstream picks it; an upstream that picks
    // no authentication goes straight to the connect request.
    if (method == socks5::kUserPass && credentials) {
        const auto login = socks5::UserPassRequest(forwarder.user, forwarder.password);
        if (!login)
            co_return DialResult{};
        co_await asio::async_write(upstream, asio::buffer(*login), Into(ec));
        answer.clear();
        if (ec || !co_await ReadAtLeast(upstream, answer, 2) || answer.size() != 2 ||
            answer[1] != 0)
            co_return DialResult{};
    } else if (method != socks5::kNoAuth) {
        co_return DialResult{};
    }
    co_await asio::async_write(upstream, asio::buffer(*request), Into(ec));
    answer.clear();
    if (ec || !co_await ReadAtLeast(upstream, answer, 5) ||
        answer[0] != static_cast<char>(socks5::kVersion))
        co_return DialResult{};
    // The code is judged before the address, so a refusal keeps its own reply code whatever
    // address type follows it.
    const auto reply = static_cast<std::uint8_t>(answer[1]);
    if (reply != socks5::kSucceeded) {
        // The split tells the caller whether the target or the upstream is at fault.
        if (socks5::BlamesTarget(reply))
            co_return DialResult{DialOutcome::TargetFailed, reply, {}};
        co_return DialResult{DialOutcome::UpstreamFailed, reply, {}};
    }
    const auto atyp = static_cast<std::uint8_t>(answer[3]);
    const auto addressBytes = socks5::AddressBytes(atyp, static_cast<std::uint8_t>(answer[4]));
    if (!addressBytes)
        co_return DialResult{};
    // The address in the reply is not used, but its length must be known to find where the reply
    // ends: with a total of 10 and 14 bytes read, the last 4 are the tunnel's.
    const std::size_t total = 4 + (atyp == 3 ? 1 : 0) + *addressBytes;
    if (!co_await ReadAtLeast(upstream, answer, total))
        co_return DialResult{};
    co_return DialResult{DialOutcome::Connected, reply, answer.substr(total)};
}
