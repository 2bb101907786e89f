// Drives a libcurl multi handle by events. libcurl names the sockets it waits on and when its next
// time-out is due (CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION); epoll waits on exactly those,
// and each wake-up hands libcurl only the sockets that are ready and, when it is due, the time-out.
// So a wake-up costs the same with 8,000 transfers in flight as with 60. An eventfd in the same
// epoll set lets another thread end a wait at once.
#pragma once

#include <chrono>
#include <curl/curl.h>
#include <optional>

class CurlSocketLoop
{
public:
    // Takes over libcurl's socket and timer callbacks of `multi`, which must outlive the loop
    // unless it is cleaned up first.
    explicit CurlSocketLoop(CURLM* multi);
    ~CurlSocketLoop();

    CurlSocketLoop(const CurlSocketLoop&) = delete;
    CurlSocketLoop& operator=(const CurlSocketLoop&) = delete;

    // False when the epoll set or the eventfd could not be made: nothing can run then.
    bool Usable() const { return epoll_ >= 0 && wake_ >= 0; }

    // Waits until a socket libcurl watches is ready, libcurl's time-out is due, Wake() is called
    // or maxWait has passed, and hands what happened to libcurl. Finished transfers are then
    // waiting in curl_multi_info_read.
    void WaitAndDispatch(std::chrono::milliseconds maxWait);

    // Ends the current or next wait at once; safe from any thread.
    void Wake();

private:
    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMs, void* loop);
    void Watch(curl_socket_t socket, int what);

    CURLM* multi_;
    int epoll_ = -1;
    int wake_ = -1;
    std::optional<std::chrono::steady_clock::time_point> due_; // libcurl's time-out
};
