// A proxy judge on loopback for tests and benchmarks: it answers every GET with the request's
// headers and the address the request came from, as httpbin's JSON or as the classic judges'
// "REMOTE_ADDR = ..." lines. It listens on 127.0.0.3, not 127.0.0.1 (the test's own address), so
// that its own Host header never holds the address a transparent proxy gives away.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

enum class JudgeShape
{
    HttpbinJson, // {"headers": {"Via": "..."}, "origin": "127.0.0.2"}
    CgiLines,    // REMOTE_ADDR = 127.0.0.2 / HTTP_VIA = ...
};

class JudgeServer
{
public:
    // Listens on 127.0.0.3 on a port the kernel picks. With ownOrigin, a request from 127.0.0.1
    // (the test itself, asking without a proxy) is said to come from there instead, as a judge
    // on the internet sees the user's public address.
    explicit JudgeServer(JudgeShape shape = JudgeShape::HttpbinJson, std::string ownOrigin = {});
    ~JudgeServer(); // stops serving and joins its thread
    JudgeServer(const JudgeServer&) = delete;
    JudgeServer& operator=(const JudgeServer&) = delete;

    bool Listening() const { return listenFd_ >= 0; }
    // "http://127.0.0.3:<port>/get".
    std::string Url() const;
    std::size_t Answered() const { return answered_; }

private:
    void Serve();
    void Answer(int fd, std::string_view peer);

    JudgeShape shape_;
    std::string ownOrigin_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> answered_ = 0;
    std::thread thread_;
};
