// A server for the benchmarks that need many sites at once: one epoll thread over listening
// sockets; each connection's request head is read whole, answered once by the caller and closed.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bench {

class HeadServer
{
public:
    // What to send for a request head that came to listeners[listener]; called on the server's
    // thread.
    using Answer = std::function<std::string(std::size_t listener, const std::string& head)>;

    // Takes the listening sockets (non-blocking) and closes them when it goes.
    HeadServer(std::vector<int> listeners, Answer answer)
        : listeners_(std::move(listeners)), answer_(std::move(answer)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC))
    {
        Watch(wake_);
        for (const int fd : listeners_)
            Watch(fd);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HeadServer()
    {
        stop_ = true;
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        thread_.join();
        for (const int fd : listeners_)
            ::close(fd);
        for (const auto& [fd, open] : open_)
            ::close(fd);
        ::close(wake_);
        ::close(epoll_);
    }
    HeadServer(const HeadServer&) = delete;
    HeadServer& operator=(const HeadServer&) = delete;

private:
    struct Open
    {
        std::size_t listener = 0;
        std::string head;
    };

    void Watch(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    void Serve()
    {
        std::vector<epoll_event> events(256);
        while (!stop_) {
            const int ready = ::epoll_wait(epoll_, events.data(), int(events.size()), 1000);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[std::size_t(i)].data.fd;
                if (fd == wake_)
                    continue;
                if (!open_.contains(fd)) {
                    Accept(fd);
                    continue;
                }
                Read(fd);
            }
        }
    }
    void Accept(int listenerFd)
    {
        std::size_t listener = 0;
        while (listeners_[listener] != listenerFd)
            ++listener;
        for (int client; (client = ::accept4(listenerFd, nullptr, nullptr,
                                             SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            open_[client] = Open{listener, {}};
            Watch(client);
        }
    }
    void Read(int fd)
    {
        Open& open = open_[fd];
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EAGAIN)
            return;
        if (got > 0)
            open.head.append(buffer, std::size_t(got));
        const bool whole = open.head.find("\r\n\r\n") != std::string::npos;
        if (got > 0 && !whole)
            return;
        if (whole) {
            const std::string answer = answer_(open.listener, open.head);
            // A small answer into a fresh socket's buffer: one send takes it whole.
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        open_.erase(fd);
        ::close(fd);
    }

    std::vector<int> listeners_;
    Answer answer_;
    int epoll_;
    int wake_;
    std::unordered_map<int, Open> open_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace bench
