// The gateway's listening sockets: 127.0.0.1 and, where the machine has it, ::1, on one port.
#pragma once

#include "GatewayState.h"
#include "Net.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Listener
{
public:
    Listener(asio::io_context& io, GatewayState& state) : io_(io), state_(state) {}

    // Listens on port (0: any free one, the same on both addresses) and starts accepting. Gives
    // the addresses ("127.0.0.1:P [::1]:P"), or nothing with why in failure (for the user);
    // then nothing is left open.
    std::optional<std::string> Listen(std::uint16_t port, std::string& failure);

private:
    Task<void> Accept(tcp::acceptor& acceptor);
    // Every place is taken: the client that has waited longest without a whole request head
    // makes room. False when every client has spoken.
    bool CloseLongestSilent();

    asio::io_context& io_;
    GatewayState& state_;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
};
