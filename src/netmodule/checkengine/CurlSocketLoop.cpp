#include "CurlSocketLoop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Events taken per epoll_wait; more ready sockets simply come with the next wait. Few enough
// that a wake-up stays short and Stop() is seen between them.
constexpr int kEventsPerWait = 128;

} // namespace

CurlSocketLoop::CurlSocketLoop(CURLM* multi)
    : multi_(multi), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (epoll_ >= 0 && wake_ >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
            ::close(wake_);
            wake_ = -1;
        }
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlSocketLoop::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlSocketLoop::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlSocketLoop::~CurlSocketLoop()
{
    if (wake_ >= 0)
        ::close(wake_);
    if (epoll_ >= 0)
        ::close(epoll_);
}

int CurlSocketLoop::OnSocket(CURL*, curl_socket_t socket, int what, void* loop, void*)
{
    static_cast<CurlSocketLoop*>(loop)->Watch(socket, what);
    return 0;
}

int CurlSocketLoop::OnTimer(CURLM*, long timeoutMs, void* loop)
{
    auto* self = static_cast<CurlSocketLoop*>(loop);
    if (timeoutMs < 0)
        self->due_.reset();
    else
        self->due_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

void CurlSocketLoop::Watch(curl_socket_t socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        // The socket may be closed already, which took it out of the set.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
        return;
    }
    epoll_event event{};
    event.data.fd = socket;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
        event.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
        event.events |= EPOLLOUT;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT)
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event);
}

void CurlSocketLoop::WaitAndDispatch(std::chrono::milliseconds maxWait)
{
    std::chrono::milliseconds wait = maxWait;
    if (due_) {
        // Rounded up, so that a wake-up never comes before the time-out and finds nothing due.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), maxWait);
    }
    std::array<epoll_event, kEventsPerWait> events;
    const int ready = ::epoll_wait(epoll_, events.data(), kEventsPerWait, int(wait.count()));
    int running = 0;
    for (int i = 0; i < ready; ++i) {
        const int fd = events[std::size_t(i)].data.fd;
        const std::uint32_t got = events[std::size_t(i)].events;
        if (fd == wake_) {
            std::uint64_t count = 0;
            (void)::read(wake_, &count, sizeof count);
            continue;
        }
        int flags = 0;
        if ((got & EPOLLIN) != 0)
            flags |= CURL_CSELECT_IN;
        if ((got & EPOLLOUT) != 0)
            flags |= CURL_CSELECT_OUT;
        if ((got & (EPOLLERR | EPOLLHUP)) != 0)
            flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (due_ && *due_ <= Clock::now())
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    // libcurl calls the timer callback only when its earliest time-out changes; a time-out found
    // not quite due yet (its clock against ours, to the millisecond) keeps its key and brings no
    // call. Asked here, the next wait always has a time-out to end at.
    long timeoutMs = -1;
    curl_multi_timeout(multi_, &timeoutMs);
    if (timeoutMs < 0)
        due_.reset();
    else
        due_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
}

void CurlSocketLoop::Wake()
{
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
}
