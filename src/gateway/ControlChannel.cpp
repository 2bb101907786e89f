#include "ControlChannel.h"

ControlChannel::ControlChannel(asio::io_context& io, int fd,
                               std::function<bool(const Frame&)> onFrame,
                               std::function<void()> onEnd)
    : fd_(fd), descriptor_(io, fd), onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd))
{}

ControlChannel::~ControlChannel()
{
    descriptor_.release(); // the descriptor is the process's, not ours to close
}

void ControlChannel::WaitForFrame()
{
    // Only readiness goes through Asio: the frame itself is read by the shared reader, which
    // the program sends whole, so the wait within it is short.
    descriptor_.async_wait(
        asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
            if (ec) {
                End();
                return;
            }
            Frame frame;
            ReceiveWait wait;
            wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            if (ReceiveFrame(fd_, frame, kGatewayRequestRules, wait) != ReceiveStatus::Received ||
                !onFrame_(frame)) {
                End();
                return;
            }
            if (!ended_)
                WaitForFrame();
        });
}

void ControlChannel::Send(const Frame& frame)
{
    if (!ended_ && !SendFrame(fd_, frame))
        End();
}

void ControlChannel::End()
{
    if (ended_)
        return;
    ended_ = true;
    onEnd_();
}
