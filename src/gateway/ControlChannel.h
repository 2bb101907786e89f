// The program's side of the gateway: frames on the socket the program handed over, read when
// they arrive without holding up the connections.
#pragma once

#include "Net.h"
#include "NetworkProtocol.h"

#include <functional>

class ControlChannel
{
public:
    // onFrame returns false when the frame is out of step; then, as on a hang-up, onEnd runs.
    ControlChannel(asio::io_context& io, int fd, std::function<bool(const Frame&)> onFrame,
                   std::function<void()> onEnd);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    void Start() { WaitForFrame(); }
    // Sends a frame whole; a program that has gone ends the gateway.
    void Send(const Frame& frame);

private:
    void WaitForFrame();
    void End();

    int fd_;
    asio::posix::stream_descriptor descriptor_;
    std::function<bool(const Frame&)> onFrame_;
    std::function<void()> onEnd_;
    bool ended_ = false;
};
