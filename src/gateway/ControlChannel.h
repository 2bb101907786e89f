// The program's side of the gateway: frames on the socket the program handed over, read and
// written by the event loop without holding up the connections.
#pragma once

#include "Net.h"
#include "NetworkProtocol.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

class ControlChannel
{
public:
    // onFrame returns false when the frame is out of step; then, as on a hang-up, onEnd runs.
    ControlChannel(asio::io_context& io, int fd, std::function<bool(const Frame&)> onFrame,
                   std::function<void()> onEnd);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    void Start();
    // Queues a frame; they go out whole and in order. A program that has gone ends the gateway.
    void Send(const Frame& frame);

private:
    Task<void> ReadFrames();
    void WriteNext();
    void End();

    asio::posix::stream_descriptor descriptor_;
    std::function<bool(const Frame&)> onFrame_;
    std::function<void()> onEnd_;
    std::deque<std::string> outgoing_; // the front one is being written
    bool ended_ = false;
};
