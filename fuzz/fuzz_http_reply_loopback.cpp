// The HTTP client on any reply: the input is sent, byte for byte, as the whole answer to one Get
// over loopback, then the connection is closed. The Get either returns text or throws HttpError;
// nothing else may happen (no crash, no hang past the short time-out, no leak).
// The TCP variant of fuzz_http_reply: slower, but it covers the client's own connect.
#include "FuzzInput.h"
#include "HttpClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One listening socket on 127.0.0.1 for the whole run.
class Listener
{
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/proxy/index.php";
    }
    ~Listener() { close(fd_); }

    int fd() const { return fd_; }
    const std::string& url() const { return url_; }

private:
    int fd_ = -1;
    std::string url_;
};

bool Wait(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r > 0;
}

// Accepts one connection, reads the request head, sends the reply and closes.
void ServeOnce(int listenFd, std::string_view reply)
{
    if (!Wait(listenFd, POLLIN, 5000))
        return;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && Wait(fd, POLLIN, 2000)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sent = 0;
    while (sent < reply.size() && Wait(fd, POLLOUT, 2000)) {
        const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Let the client close first, so the closed connections wait on its side, not the listener's.
    while (Wait(fd, POLLIN, 2000) && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Listener listener;
    static const HttpLimits limits = [] {
        HttpLimits l;
        l.connectTimeout = 1s;
        l.totalTimeout = 2s;
        l.maxBodyBytes = 64 * 1024;
        return l;
    }();

    const std::string_view reply = fuzzinput::AsBytes(data, size);
    std::thread server(ServeOnce, listener.fd(), reply);
    try {
        HttpClient client(limits);
        (void)client.Get(listener.url());
    } catch (const HttpError&) {
        // Every failure is an HttpError; anything else escapes and ends the run.
    }
    server.join();
    return 0;
}
