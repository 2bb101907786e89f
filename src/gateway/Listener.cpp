/*
 * Opens the loopback acceptors on one port and runs an accept loop on each, handing every admitted
 * connection to its own ServeClient coroutine. The loops and the connections share state_: its
 * client count and silent list decide whether a newcomer gets in. Listen stores the bound port
 * there before it starts the loops, since connections compare their targets with it.
 */
#include "Listener.h"

#include "MixedFront.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace {

std::string Why(std::uint16_t port, const asio::error_code& ec)
{
    if (ec == asio::error::address_in_use)
        return "端口 " + std::to_string(port) + " 已被占用";
    if (ec == asio::error::access_denied)
        return "没有权限监听端口 " + std::to_string(port);
    return "无法监听端口 " + std::to_string(port) + "：" + ec.message();
}

// Completion handler of the spawned coroutines: a null pointer means a normal end, and a
// std::exception is logged here instead of leaving through the io_context.
void Report(std::exception_ptr failure)
{
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillbox-gateway: %s\n", error.what());
    }
}

} // namespace

// Connections append themselves to the silent list, so the front is the longest waiting.
bool Listener::CloseLongestSilent()
{
    // Entries already closed stay until their connection has ended: skipped.
    for (std::function<void()>& close : state_.silent) {
        if (close) {
            // The entry is emptied before the call, so a second newcomer picks another client even
            // if this one's coroutine has not yet removed its entry.
            std::exchange(close, nullptr)();
            return true;
        }
    }
    return false;
}

std::optional<std::string> Listener::Listen(std::uint16_t port, std::string& failure)
{
    const auto open = [&](const tcp::endpoint& endpoint, bool v6,
                          asio::error_code& ec) -> std::unique_ptr<tcp::acceptor> {
        auto acceptor = std::make_unique<tcp::acceptor>(io_);
        acceptor->open(endpoint.protocol(), ec);
        // Must precede bind; it keeps the IPv6 socket from claiming IPv4 traffic on the port v4
        // already holds.
        if (!ec && v6)
            acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec)
            acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return nullptr;
        return acceptor;
    };

    asio::error_code ec;
    auto v4 = open({asio::ip::address_v4::loopback(), port}, false, ec);
    if (!v4) {
        failure = Why(port, ec);
        return std::nullopt;
    }
    // Port 0 lets the system choose, so the real number is read back and asked for again on ::1:
    // if it chose 40123, both addresses use 40123.
    const std::uint16_t bound = v4->local_endpoint().port();
    std::string addresses = "127.0.0.1:" + std::to_string(bound);
    auto v6 = open({asio::ip::address_v6::loopback(), bound}, true, ec);
    if (!v6) {
        // A machine without IPv6 has no ::1 to bind; anything else is a failure.
        const bool noIpv6 = ec == asio::error::address_family_not_supported ||
                            ec == std::errc::address_not_available;
        if (!noIpv6) {
            failure = Why(bound, ec);
            return std::nullopt; // v4 closes with its object
        }
    } else {
        addresses += " [::1]:" + std::to_string(bound);
    }
    state_.ownPort = bound;
    acceptors_.push_back(std::move(v4));
    if (v6)
        acceptors_.push_back(std::move(v6));
    // Each loop keeps a reference to its acceptor, which stays valid because the vector owns it
    // through a pointer.
    for (const auto& acceptor : acceptors_)
        asio::co_spawn(io_, Accept(*acceptor), Report);
    return addresses;
}

Task<void> Listener::Accept(tcp::acceptor& acceptor)
{
    asio::steady_timer pause(io_);
    for (;;) {
        asio::error_code ec;
        tcp::socket client = co_await acceptor.async_accept(Into(ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors or memory: give the connections being served a moment.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(Into(ec));
            continue;
        }
        const tcp::endpoint peer = client.remote_endpoint(ec);
        // The silent client is looked for only when the places are full. Its place is freed when
        // its coroutine ends, not at the close, so with a limit of 1024 the count can briefly
        // reach 1025.
        if (ec || !peer.address().is_loopback() ||
            (state_.clients >= state_.limits.maxClients && !CloseLongestSilent())) {
            client.close(ec);
            continue;
        }
        asio::co_spawn(io_, ServeClient(std::move(client), state_), Report);
    }
}
