/*
 * Turns values into frame payloads and back, and moves whole frames over a stream socket.
 * FrameWriter appends fields with no tags between them, so FrameReader has to take them in the
 * same order and widths. SendFrame puts a fixed head before the payload; ReceiveFrame reads that
 * head first and checks it against the caller's rules before it makes room for any payload. Both
 * rest on loops that carry on after short sends and reads.
 */
#include "NetworkProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

FrameWriter& FrameWriter::Raw(const void* data, std::size_t size)
{
    frame_.payload.append(static_cast<const char*>(data), size);
    return *this;
}

FrameWriter& FrameWriter::Text(std::string_view text)
{
    U64(text.size());
    return Raw(text.data(), text.size());
}

FrameWriter& FrameWriter::Text16(std::u16string_view text)
{
    return Raw(text.data(), text.size() * sizeof(char16_t));
}

// Failure sticks: after one short read every later one yields zeros too, so a caller may read a
// whole run of fields and test failed() or complete() once at the end.
void FrameReader::Raw(void* data, std::size_t size)
{
    if (failed_ || rest_.size() < size) {
        failed_ = true;
        std::memset(data, 0, size);
        return;
    }
    std::memcpy(data, rest_.data(), size);
    rest_.remove_prefix(size);
}

std::string FrameReader::Text()
{
    const std::uint64_t size = U64();
    // The length is compared as 64 bits before anything is allocated, so a huge claimed length
    // fails here. A length that could not itself be read comes back as 0, which is why failed_ is
    // tested as well.
    if (failed_ || rest_.size() < size) {
        failed_ = true;
        return {};
    }
    std::string text(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return text;
}

std::u16string FrameReader::Text16()
{
    if (rest_.size() % sizeof(char16_t) != 0) {
        failed_ = true;
        return {};
    }
    // Copied bytewise because the rest of a payload need not be aligned for char16_t.
    std::u16string text(rest_.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), rest_.data(), rest_.size());
    rest_ = {};
    return text;
}

namespace {

// Sent and received as raw memory: two 32-bit fields, 8 bytes without padding, in the machine's
// own byte order.
struct FrameHead
{
    std::uint32_t type;
    std::uint32_t size;
};

bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end
        // the process.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads exactly size bytes, in slices of at most kReceivePollMs, so that the cancel flag and the
// deadline are looked at however the bytes trickle in.
ReceiveStatus ReceiveAll(int socket, char* data, std::size_t size, const ReceiveWait& wait)
{
    using Clock = std::chrono::steady_clock;
    while (size > 0) {
        if (wait.cancel != nullptr && *wait.cancel)
            return ReceiveStatus::Cancelled;
        // Nothing to look at in between: wait for the bytes alone.
        int sliceMs = wait.cancel == nullptr ? -1 : kReceivePollMs;
        if (wait.deadline != Clock::time_point::max()) {
            // Rounded up, so that 0.4 ms left waits 1 ms rather than counting as timed out. With
            // 250 ms left the slice is 100 ms, with 30 ms left it is 30 ms.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - Clock::now());
            if (left.count() <= 0)
                return ReceiveStatus::TimedOut;
            sliceMs = static_cast<int>(std::min<long long>(kReceivePollMs, left.count()));
        }
        pollfd readable{socket, POLLIN, 0};
        const int ready = ::poll(&readable, 1, sliceMs);
        if (ready < 0 && errno != EINTR)
            return ReceiveStatus::Closed;
        if (ready <= 0)
            continue;
        // MSG_DONTWAIT keeps a false wake-up from poll from blocking here beyond the deadline; the
        // loop then simply polls again.
        const ssize_t got = ::recv(socket, data, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero bytes means the peer closed its end, since size is above 0 here.
        if (got <= 0)
            return ReceiveStatus::Closed;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return ReceiveStatus::Received;
}

} // namespace

bool SendFrame(int socket, const Frame& frame)
{
    // Checked before the head goes out, so a refused frame leaves the stream in step; the check
    // also makes the narrowing to 32 bits lossless.
    if (frame.payload.size() > kMaxFramePayload)
        return false;
    const FrameHead head{static_cast<std::uint32_t>(frame.type),
                         static_cast<std::uint32_t>(frame.payload.size())};
    return SendAll(socket, reinterpret_cast<const char*>(&head), sizeof head) &&
           SendAll(socket, frame.payload.data(), frame.payload.size());
}

// The body limit is capped before it is doubled, so a huge maxBodyBytes cannot overflow. A limit
// of 32 MiB gives 64 MiB of text; anything from 128 MiB up gives kMaxFramePayload.
GetAnswerRules::GetAnswerRules(std::uint64_t maxBodyBytes)
    : rules{{FrameType::Text, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  kMaxFramePayload / sizeof(char16_t), maxBodyBytes)) *
                                  sizeof(char16_t)},
            {FrameType::Failure, kMaxShortTextPayload}}
{}

// Matches by type alone; the size is ReceiveFrame's concern. The pointer leads into the caller's
// rules and lives as long as they do.
const FrameRule* RuleFor(const Frame& frame, std::span<const FrameRule> rules)
{
    for (const FrameRule& rule : rules) {
        if (rule.type == frame.type)
            return &rule;
    }
    return nullptr;
}

ReceiveStatus ReceiveFrame(int socket, Frame& frame, std::span<const FrameRule> rules,
                           const ReceiveWait& wait)
{
    FrameHead head{};
    ReceiveStatus status = ReceiveAll(socket, reinterpret_cast<char*>(&head), sizeof head, wait);
    if (status != ReceiveStatus::Received)
        return status;
    frame.type = static_cast<FrameType>(head.type);
    frame.payload.clear();
    const FrameRule* rule = RuleFor(frame, rules);
    if (rule == nullptr || head.size > rule->maxPayload ||
        (rule->fixedSize && head.size != rule->maxPayload))
        return ReceiveStatus::Unexpected;
    // Room for twice what has arrived at most: a header that claims much and sends little costs
    // little.
    constexpr std::size_t kFirstSlice = 64 * 1024;
    std::size_t got = 0;
    while (got < head.size) {
        // A payload of 200000 bytes is read up to 65536, then 131072, then 200000.
        const std::size_t upTo = std::min<std::size_t>(head.size, std::max(kFirstSlice, got * 2));
        frame.payload.resize(upTo);
        status = ReceiveAll(socket, frame.payload.data() + got, upTo - got, wait);
        if (status != ReceiveStatus::Received)
            return status;
        got = upTo;
    }
    return ReceiveStatus::Received;
}
