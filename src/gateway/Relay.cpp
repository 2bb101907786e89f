#include "Relay.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Tunnel : public std::enable_shared_from_this<Tunnel>
{
public:
    Tunnel(tcp::socket client, tcp::socket upstream, std::chrono::milliseconds idle,
           std::shared_ptr<void> keep)
        : sides_{std::move(client), std::move(upstream)}, idleTimer_(sides_[0].get_executor()),
          idle_(idle), keep_(std::move(keep))
    {}

    void Start()
    {
        for (tcp::socket& side : sides_) {
            asio::error_code ec;
            side.non_blocking(true, ec);
        }
        ArmIdle();
        for (int from = 0; from < 2; ++from) {
            asio::co_spawn(sides_[0].get_executor(), Pump(shared_from_this(), from),
                           asio::detached);
        }
    }

private:
    static Task<void> Pump(std::shared_ptr<Tunnel> self, int from);
    // Moves bytes through a pipe with splice: they never enter our memory. False when splice
    // cannot serve these sockets, before anything moved.
    Task<bool> Splice(tcp::socket& from, tcp::socket& to, bool& failed);
    // The plain copy through a buffer of our own.
    Task<void> Copy(tcp::socket& from, tcp::socket& to, bool& failed);

    void Touch() { last_ = Clock::now(); }
    void CloseBoth()
    {
        for (tcp::socket& side : sides_) {
            asio::error_code ignored;
            side.close(ignored);
        }
    }
    void ArmIdle()
    {
        idleTimer_.expires_at(last_ + idle_);
        idleTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            const auto self = weak.lock();
            if (ec || !self)
                return;
            if (Clock::now() - self->last_ >= self->idle_)
                self->CloseBoth();
            else
                self->ArmIdle();
        });
    }

    std::array<tcp::socket, 2> sides_;
    asio::steady_timer idleTimer_;
    std::chrono::milliseconds idle_;
    Clock::time_point last_ = Clock::now();
    int open_ = 2;
    std::shared_ptr<void> keep_;
};

Task<void> Tunnel::Pump(std::shared_ptr<Tunnel> self, int from)
{
    tcp::socket& source = self->sides_[from];
    tcp::socket& sink = self->sides_[1 - from];
    bool failed = false;
    if (!co_await self->Splice(source, sink, failed))
        co_await self->Copy(source, sink, failed);
    asio::error_code ec;
    if (failed) {
        self->CloseBoth();
    } else {
        sink.shutdown(tcp::socket::shutdown_send, ec);
    }
    if (--self->open_ == 0) {
        self->CloseBoth();
        self->idleTimer_.cancel();
    }
}

#ifdef __linux__
// Larger slices mean fewer system calls per byte on a busy tunnel (a pipe's pages are taken only
// as it fills).
constexpr std::size_t kLargePipe = 256 * 1024;

// One pipe, made when the first bytes come: an idle connection holds none.
class Pipe
{
public:
    Pipe() = default;
    ~Pipe()
    {
        if (ends_[0] >= 0) {
            ::close(ends_[0]);
            ::close(ends_[1]);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool Open() { return ends_[0] >= 0 || ::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) == 0; }
    // Asks for a pipe of size bytes; what it holds now (the default 64 KiB when refused).
    std::size_t Grow(std::size_t size)
    {
        const int now = ::fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(size));
        return now > 0 ? static_cast<std::size_t>(now) : 64 * 1024;
    }
    int reader() const { return ends_[0]; }
    int writer() const { return ends_[1]; }

private:
    int ends_[2] = {-1, -1};
};
#endif

Task<bool> Tunnel::Splice(tcp::socket& from, tcp::socket& to, bool& failed)
{
#ifdef __linux__
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    // While bytes keep coming, the next slice is taken at once instead of asking the event loop
    // whether the socket is readable first; after this many slices in a row the loop gets a
    // turn, so that one busy tunnel cannot hold up the others.
    constexpr int kSlicesPerTurn = 16;
    Pipe pipe;
    std::size_t slice = 64 * 1024; // a pipe's default size; more when the pipe takes more
    bool moved = false;
    int slicesThisTurn = kSlicesPerTurn;
    for (;;) {
        asio::error_code ec;
        if (slicesThisTurn == kSlicesPerTurn) {
            slicesThisTurn = 0;
            co_await from.async_wait(tcp::socket::wait_read, Into(ec));
            if (ec) {
                failed = true;
                co_return true;
            }
        }
        if (!pipe.Open()) {
            if (moved) {
                failed = true;
                co_return true;
            }
            co_return false; // out of descriptors: the copy needs none
        }
        if (!moved)
            slice = pipe.Grow(kLargePipe);
        const ssize_t in =
            ::splice(from.native_handle(), nullptr, pipe.writer(), nullptr, slice, kFlags);
        if (in == 0)
            co_return true; // the end of this side's stream
        if (in < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                slicesThisTurn = kSlicesPerTurn; // nothing more yet: wait for it
                continue;
            }
            if (errno == EINVAL && !moved)
                co_return false;
            failed = true;
            co_return true;
        }
        ++slicesThisTurn;
        moved = true;
        Touch();
        auto left = static_cast<std::size_t>(in);
        while (left > 0) {
            const ssize_t out =
                ::splice(pipe.reader(), nullptr, to.native_handle(), nullptr, left, kFlags);
            if (out > 0) {
                left -= static_cast<std::size_t>(out);
                Touch();
                continue;
            }
            if (out < 0 && (errno == EAGAIN || errno == EINTR)) {
                co_await to.async_wait(tcp::socket::wait_write, Into(ec));
                if (!ec)
                    continue;
            }
            failed = true;
            co_return true;
        }
    }
#else
    (void)from;
    (void)to;
    (void)failed;
    co_return false;
#endif
}

Task<void> Tunnel::Copy(tcp::socket& from, tcp::socket& to, bool& failed)
{
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        asio::error_code ec;
        const std::size_t got = co_await from.async_read_some(asio::buffer(buffer), Into(ec));
        if (ec == asio::error::eof)
            co_return;
        if (ec) {
            failed = true;
            co_return;
        }
        Touch();
        co_await asio::async_write(to, asio::buffer(buffer.data(), got), Into(ec));
        if (ec) {
            failed = true;
            co_return;
        }
        Touch();
    }
}

} // namespace

void StartRelay(tcp::socket client, tcp::socket upstream, std::chrono::milliseconds idle,
                std::shared_ptr<void> keep)
{
    std::make_shared<Tunnel>(std::move(client), std::move(upstream), idle, std::move(keep))
        ->Start();
}
