/*
 * Plays prepared replies over raw sockets, at most one per connection, and records what each
 * client sent. AcceptLoop gives each connection the oldest queued reply and an index, then starts
 * a Serve thread that uses the index for its records. The queue, records and counters are shared
 * between these threads and the test, under mutex_. Stop writes one byte to a pipe that is never
 * drained, so it stays readable and ends the waits of all threads.
 */
#include "ScriptedHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Readiness seen by poll() may be gone by the time of the call. A blocking call could then hang
// where the stop pipe cannot wake it.
void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until fd is ready for `events` or the stop pipe is readable. Returns true when fd is
// ready, false when stopping (or on a poll error).
bool WaitReady(int fd, short events, int stopFd, int timeoutMs = -1)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        const int r = poll(p, 2, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout counts as not ready, and a stop wins over a ready fd. An error or hangup on fd
        // gives true, so that the caller's next recv() or send() meets it.
        if (r <= 0 || (p[1].revents & POLLIN))
            return false;
        return true;
    }
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer(std::uint16_t port, std::string address)
    : address_(std::move(address))
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        ThrowErrno("socket");
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        // close() may change errno, which the exception is to report.
        const int saved = errno;
        close(listenFd_);
        errno = saved;
        ThrowErrno(("ScriptedHttpServer: listen on " + address_).c_str());
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread(&ScriptedHttpServer::AcceptLoop, this);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    Stop();
}

std::string ScriptedHttpServer::Url(std::string_view path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

// A reply is taken when a connection is accepted, so it must be queued before the client connects.
// A connection that finds the queue empty is closed unanswered.
void ScriptedHttpServer::Enqueue(ScriptedReply reply)
{
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

std::vector<std::string> ScriptedHttpServer::Requests() const
{
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::size_t> ScriptedHttpServer::BytesSent() const
{
    const std::lock_guard lock(mutex_);
    return bytesSent_;
}

std::size_t ScriptedHttpServer::ConnectionCount() const
{
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t ScriptedHttpServer::MaxAwaitingReply() const
{
    const std::lock_guard lock(mutex_);
    return maxAwaitingReply_;
}

void ScriptedHttpServer::Stop()
{
    // Makes a second call harmless, so the destructor can follow an explicit Stop().
    if (stopped_)
        return;
    stopped_ = true;
    const char wake = 'x';
    while (write(stopPipe_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    // Joined first: afterwards nobody adds to connections_, and the swap below catches every
    // thread.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        // The threads are joined without the lock, since each may still need mutex_ to finish its
        // records.
        const std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (std::thread& t : connections)
        t.join();
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::size_t ScriptedHttpServer::AddConnection(std::optional<ScriptedReply>& reply)
{
    // Called with mutex_ held.
    if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
    }
    requests_.emplace_back();
    return requests_.size() - 1;
}

void ScriptedHttpServer::AcceptLoop()
{
    while (WaitReady(listenFd_, POLLIN, stopPipe_[0])) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        SetNonBlocking(fd);
        const std::lock_guard lock(mutex_);
        std::optional<ScriptedReply> reply;
        const std::size_t index = AddConnection(reply);
        connections_.emplace_back(&ScriptedHttpServer::Serve, this, fd, index, std::move(reply));
    }
    // Stopping: connections already made by the kernel are counted, then closed unanswered.
    SetNonBlocking(listenFd_);
    // The listening socket no longer blocks, so this ends as soon as no connection is waiting.
    for (int fd; (fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        {
            const std::lock_guard lock(mutex_);
            requests_.emplace_back();
        }
        close(fd);
    }
}

void ScriptedHttpServer::Record(std::size_t index, std::string_view bytes)
{
    const std::lock_guard lock(mutex_);
    requests_[index].append(bytes);
}

bool ScriptedHttpServer::WaitStop(std::chrono::milliseconds timeout) const
{
    pollfd p{stopPipe_[0], POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    // True means stopping, false that the time ran out.
    return r > 0;
}

void ScriptedHttpServer::ReadHead(int fd, std::size_t index)
{
    std::string head;
    char buf[4096];
    // Searches all bytes so far, because the blank line may be split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos && WaitReady(fd, POLLIN, stopPipe_[0])) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
        Record(index, std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

void ScriptedHttpServer::ReadUntilClosedOrStopped(int fd, std::size_t index)
{
    char buf[4096];
    for (;;) {
        const bool ready = WaitReady(fd, POLLIN, stopPipe_[0]);
        // Tried even when stopping, so that bytes already received are still recorded; the loop
        // ends at the first read that finds none.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            Record(index, std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (!ready || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
    }
}

void ScriptedHttpServer::Serve(int fd, std::size_t index, std::optional<ScriptedReply> reply)
{
    if (!reply) {
        close(fd);
        return;
    }
    if (reply->waitForRequest) {
        ReadHead(fd, index);
        const std::lock_guard lock(mutex_);
        // Keeps the peak: three requests held in their delays together leave 3 here, even after
        // awaitingReply_ is back at 0.
        maxAwaitingReply_ = std::max(maxAwaitingReply_, ++awaitingReply_);
    }
    const bool stopping = reply->delay.count() > 0 && WaitStop(reply->delay);
    if (reply->waitForRequest) {
        const std::lock_guard lock(mutex_);
        --awaitingReply_;
    }
    if (stopping) {
        close(fd);
        return;
    }

    const std::string_view bytes = reply->bytes;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // With 10 bytes and a trickleBytes of 4 the pieces end at 4, 8 and 10, with a pause after
        // the first two only. Zero sends everything as one piece.
        std::size_t piece = bytes.size() - sent;
        if (reply->trickleBytes > 0 && reply->trickleBytes < piece)
            piece = reply->trickleBytes;
        const std::size_t pieceEnd = sent + piece;
        bool failed = false;
        while (sent < pieceEnd && !failed) {
            if (!WaitReady(fd, POLLOUT, stopPipe_[0])) {
                failed = true;
                break;
            }
            const ssize_t n = send(fd, bytes.data() + sent, pieceEnd - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failed = true;
        }
        if (failed)
            break;
        if (reply->trickleBytes > 0 && sent < bytes.size() && WaitStop(reply->trickleDelay))
            break;
    }
    {
        const std::lock_guard lock(mutex_);
        // Connections finish in any order: if index 2 is first, the list grows to three entries
        // with zeros for 0 and 1. The number counts bytes handed to the kernel, also after a
        // failed send.
        if (bytesSent_.size() <= index)
            bytesSent_.resize(index + 1, 0);
        bytesSent_[index] = sent;
    }

    if (reply->reset) {
        // Lingering for zero seconds makes close() send a reset instead of an orderly end.
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
        return;
    }
    // Ends only the sending side: the client sees the end of the reply while its own bytes can
    // still be read.
    if (reply->closeAfter)
        shutdown(fd, SHUT_WR);
    // Either way the client's further bytes are recorded: until it closes, or until Stop().
    ReadUntilClosedOrStopped(fd, index);
    close(fd);
}

std::string HttpReply(int status, std::string_view reason, std::string_view body,
                      std::string_view extraHeaders)
{
    // The server answers one request per connection and then closes it: said in the reply, so
    // that no client keeps the connection for its next request (which would race the close).
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n";
    reply += extraHeaders;
    // Completes a last header given without a line end, so "A: b" and "A: b\r\n" give the same
    // reply.
    if (!extraHeaders.empty() && !extraHeaders.ends_with("\r\n"))
        reply += "\r\n";
    reply += "\r\n";
    reply += body;
    return reply;
}
