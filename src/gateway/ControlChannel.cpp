/*
 * Carries frames both ways over one descriptor, each as a fixed head of type and size followed by
 * the payload. Start launches a coroutine that reads and checks frames and hands them to onFrame_,
 * while Send queues bytes that WriteNext sends one at a time. A read error, a frame that breaks
 * the rules, a refusal by onFrame_ or a write error leads to End.
 */
#include "ControlChannel.h"

#include <cstring>

namespace {

struct FrameHead
{
    std::uint32_t type;
    std::uint32_t size;
};

} // namespace

ControlChannel::ControlChannel(asio::io_context& io, int fd,
                               std::function<bool(const Frame&)> onFrame,
                               std::function<void()> onEnd)
    : descriptor_(io, fd), onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd))
{}

ControlChannel::~ControlChannel()
{
    descriptor_.release(); // the descriptor is the process's, not ours to close
}

void ControlChannel::Start()
{
    asio::co_spawn(descriptor_.get_executor(), ReadFrames(), asio::detached);
}

Task<void> ControlChannel::ReadFrames()
{
    while (!ended_) {
        FrameHead head{};
        asio::error_code ec;
        co_await asio::async_read(descriptor_, asio::buffer(&head, sizeof head), Into(ec));
        if (ec)
            break;
        Frame frame;
        frame.type = static_cast<FrameType>(head.type);
        // The same rules as every reader of these frames: a kind the gateway takes, within size.
        const FrameRule* rule = RuleFor(frame, kGatewayRequestRules);
        // Checked before the resize, so the size in the head cannot ask for more memory than the
        // rule for that type allows.
        if (rule == nullptr || head.size > rule->maxPayload ||
            (rule->fixedSize && head.size != rule->maxPayload))
            break;
        frame.payload.resize(head.size);
        co_await asio::async_read(descriptor_, asio::buffer(frame.payload), Into(ec));
        if (ec || !onFrame_(frame))
            break;
    }
    End();
}

void ControlChannel::Send(const Frame& frame)
{
    if (ended_ || frame.payload.size() > kMaxFramePayload)
        return;
    const FrameHead head{static_cast<std::uint32_t>(frame.type),
                         static_cast<std::uint32_t>(frame.payload.size())};
    std::string bytes(sizeof head, '\0');
    std::memcpy(bytes.data(), &head, sizeof head);
    bytes += frame.payload;
    outgoing_.push_back(std::move(bytes));
    // A size of one means no write was under way; otherwise the running write's handler goes on to
    // this frame.
    if (outgoing_.size() == 1)
        WriteNext();
}

void ControlChannel::WriteNext()
{
    asio::async_write(descriptor_, asio::buffer(outgoing_.front()),
                      [this](const asio::error_code& ec, std::size_t) {
                          if (ec) {
                              End();
                              return;
                          }
                          // Removed only now, because the write used the string's own memory; a
                          // push_back on a deque leaves its other elements in place.
                          outgoing_.pop_front();
                          if (!outgoing_.empty() && !ended_)
                              WriteNext();
                      });
}

void ControlChannel::End()
{
    if (ended_)
        return;
    // Set before the callback, so a Send from within it is dropped and onEnd_ runs only once, even
    // if reading and writing both fail.
    ended_ = true;
    onEnd_();
}
