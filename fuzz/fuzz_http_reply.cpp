// The HTTP client on any reply: the input is sent, byte for byte, as the whole answer to one Get,
// then the connection is closed. The Get either returns text or throws HttpError; nothing else may
// happen (no crash, no hang past the short time-out, no leak).
//
// The whole client path runs (HttpClient::Get with its options, header handling and decoding), but
// the connection is an abstract Unix socket (HttpLimits' test seam), answered on the same thread
// as soon as it is made: no TCP handshake, no port left waiting, no thread. The TCP variant is
// fuzz_http_reply_loopback.
#include "FuzzInput.h"
#include "HttpClient.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// An abstract Unix socket whose connections are answered from the client's own thread: libcurl's
// connect completes at once (the connection waits in the backlog), and the seam's hook then takes
// it and leaves the whole reply in the socket before the request is even sent.
class ReplyServer
{
public:
    ReplyServer() : name_("quillbox-fuzz-http-" + std::to_string(getpid()))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Abstract: a leading NUL, no file.
        std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            listen(listenFd_, 4) != 0)
            Fail("listen");
    }

    const std::string& name() const { return name_; }

    // The next connection gets `reply`; the view must stay valid until Finish.
    void Arm(std::string_view reply) { reply_ = reply; }

    // The seam's hook: the connection was just made.
    void Answer()
    {
        fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0)
            Fail("accept");
        // Room for the whole reply: nobody reads it before the hook returns.
        const int room = static_cast<int>(2 * reply_.size() + 65536);
        (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        std::string_view rest = reply_;
        while (!rest.empty()) {
            const ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                Fail("send (an input larger than the socket buffer? lower -max_len)");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        shutdown(fd_, SHUT_WR);
    }

    // After the Get: the client's end is closed, so the server's end goes too. Every Get connects
    // once, so a reply that was never served is a fault of the harness.
    void Finish()
    {
        if (fd_ < 0) {
            std::fprintf(stderr, "fuzz_http_reply: the Get never connected\n");
            std::abort();
        }
        close(fd_);
        fd_ = -1;
    }

private:
    [[noreturn]] static void Fail(const char* what)
    {
        std::perror(what);
        std::abort();
    }

    std::string name_;
    int listenFd_ = -1;
    int fd_ = -1;
    std::string_view reply_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ReplyServer server;
    static const HttpLimits limits = [] {
        HttpLimits l;
        l.connectTimeout = 1s;
        l.totalTimeout = 2s;
        l.maxBodyBytes = 64 * 1024;
        l.abstractUnixSocket = server.name();
        l.onUnixConnected = [] {
            server.Answer();
        };
        return l;
    }();

    server.Arm(fuzzinput::AsBytes(data, size));
    try {
        HttpClient client(limits);
        // The URL only names the Host header: the connection goes to the server's socket.
        (void)client.Get("http://127.0.0.1:47651/proxy/index.php");
    } catch (const HttpError&) {
        // Every failure is an HttpError; anything else escapes and ends the run.
    }
    server.Finish();
    return 0;
}
