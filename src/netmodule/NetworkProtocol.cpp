/*
 * Packs and unpacks frame payloads and moves whole frames over a socket. On the wire a frame is a
 * FrameHead in the host's own layout and byte order, followed by as many payload bytes as the head
 * states. The reader consumes rest_ from the front, and once failed_ is set the reads here keep it
 * set, so a caller can read several fields and check for failure once at the end.
 */
#include "NetworkProtocol.h"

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
    // No length is written, so this must be the last field: the reader takes everything left as
    // text.
    return Raw(text.data(), text.size() * sizeof(char16_t));
}

void FrameReader::Raw(void* data, std::size_t size)
{
    // After a failure the output is zeroed, so callers never see uninitialised values.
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
    // Checked before copying: a stated length of 1000 with 10 bytes left fails and yields an empty
    // string.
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
    // Six remaining bytes give three units; seven cannot be split evenly and fail.
    if (rest_.size() % sizeof(char16_t) != 0) {
        failed_ = true;
        return {};
    }
    std::u16string text(rest_.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), rest_.data(), rest_.size());
    rest_ = {};
    return text;
}

namespace {

struct FrameHead
{
    std::uint32_t type;
    std::uint32_t size;
};

bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. A
        // call may send only part, hence the loop.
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

bool ReceiveAll(int socket, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(socket, data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the peer hung up, which fails even midway through a frame.
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

bool SendFrame(int socket, const Frame& frame)
{
    if (frame.payload.size() > kMaxFramePayload)
        return false;
    const FrameHead head{static_cast<std::uint32_t>(frame.type),
                         static_cast<std::uint32_t>(frame.payload.size())};
    return SendAll(socket, reinterpret_cast<const char*>(&head), sizeof head) &&
           SendAll(socket, frame.payload.data(), frame.payload.size());
}

ReceiveStatus ReceiveFrame(int socket, Frame& frame, int timeoutMs)
{
    pollfd readable{socket, POLLIN, 0};
    int ready;
    // The timeout covers the wait for the first bytes, and a negative one waits indefinitely. An
    // interrupting signal restarts the full wait.
    while ((ready = ::poll(&readable, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0)
        return ReceiveStatus::TimedOut;
    FrameHead head{};
    // The size limit is tested before the payload is resized, so an oversized head allocates
    // nothing and reports Closed.
    if (ready < 0 || !ReceiveAll(socket, reinterpret_cast<char*>(&head), sizeof head) ||
        head.size > kMaxFramePayload)
        return ReceiveStatus::Closed;
    frame.type = static_cast<FrameType>(head.type);
    frame.payload.resize(head.size);
    return ReceiveAll(socket, frame.payload.data(), head.size) ? ReceiveStatus::Received
                                                               : ReceiveStatus::Closed;
}
