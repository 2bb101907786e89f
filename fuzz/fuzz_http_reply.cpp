// The HTTP client on any reply: the input is sent, byte for byte, as the whole answer to one Get,
// then the connection is closed. The Get either returns text or throws HttpError; nothing else may
// happen (no crash, no hang past the short time-out, no leak).
//
// The whole client path runs (HttpClient::Get with its options, header handling and decoding), but
// the connection is an abstract Unix socket (HttpLimits::abstractUnixSocket) answered by one
// thread for the whole run: no TCP handshake, no port left waiting, no thread per input. The TCP
// variant is fuzz_http_reply_loopback.
#include "FuzzInput.h"
#include "HttpClient.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Listens on an abstract Unix socket and answers each connection with the reply armed for it.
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
            listen(listenFd_, 4) != 0) {
            std::perror("fuzz_http_reply: listen");
            std::abort();
        }
        thread_ = std::thread([this] { Serve(); });
        thread_.detach(); // blocked in accept for the life of the process
    }

    const std::string& name() const { return name_; }

    // The next connection gets `reply`; the view must stay valid until Finish returns.
    void Arm(std::string_view reply)
    {
        const std::lock_guard lock(mutex_);
        reply_ = reply;
        servedFd_ = -1;
    }

    // Waits until the armed reply was sent, then closes the server's end: the Get is over, so the
    // client's end is already closed. Every Get connects once, so a reply that was never served
    // is a fault of the harness.
    void Finish()
    {
        std::unique_lock lock(mutex_);
        if (!served_.wait_for(lock, 10s, [this] { return servedFd_ >= 0; })) {
            std::fprintf(stderr, "fuzz_http_reply: the Get never connected\n");
            std::abort();
        }
        close(servedFd_);
    }

private:
    void Serve()
    {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string_view reply;
            {
                const std::lock_guard lock(mutex_);
                reply = reply_;
            }
            // The request is not read: libcurl sends it before it reads, and it fits in the
            // socket's buffer. A client that gave up makes send fail, which ends the reply.
            while (!reply.empty()) {
                const ssize_t n = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                reply.remove_prefix(static_cast<std::size_t>(n));
            }
            shutdown(fd, SHUT_WR);
            {
                const std::lock_guard lock(mutex_);
                servedFd_ = fd;
            }
            served_.notify_one();
        }
    }

    std::string name_;
    int listenFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable served_;
    std::string_view reply_;
    int servedFd_ = -1; // the server's end of the armed reply's connection, once it was sent
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ReplyServer& server = *new ReplyServer; // never destroyed: its thread outlives main
    static const HttpLimits limits = [] {
        HttpLimits l;
        l.connectTimeout = 1s;
        l.totalTimeout = 2s;
        l.maxBodyBytes = 64 * 1024;
        l.abstractUnixSocket = server.name();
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
