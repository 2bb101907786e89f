/*
 * Runs a small HTTP responder on a thread of its own that tells a client how its request looked on
 * arrival. The constructor opens the listening socket and a stop pipe, then starts Serve, which
 * accepts one client after another and hands each to Answer to read the request head and send one
 * reply. The destructor wakes the thread through the pipe and joins it before it closes the
 * descriptors that the thread polls. answered_ is atomic because the serving thread raises it
 * while others may read it.
 */
#include "JudgeServer.h"

#include <arpa/inet.h>
#include <cctype>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kAddress = "127.0.0.3";

// Puts a backslash before quotes and backslashes, so a"b becomes a\"b; other bytes pass through
// unchanged.
std::string JsonEscaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// "Proxy-Connection" -> "HTTP_PROXY_CONNECTION", as CGI names it.
std::string CgiName(std::string_view header)
{
    std::string name = "HTTP_";
    for (char c : header)
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// send() may take only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a client that has gone away into an error instead of a SIGPIPE that would end
// the whole process.
void SendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

} // namespace

JudgeServer::JudgeServer(JudgeShape shape, std::string ownOrigin)
    : shape_(shape), ownOrigin_(std::move(ownOrigin))
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose one; getsockname() then writes the choice
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 256) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        if (fd >= 0)
            ::close(fd);
        // Leaves listenFd_ at -1 and no thread started, which is what Listening() reports.
        return;
    }
    listenFd_ = fd;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

JudgeServer::~JudgeServer()
{
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!::write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string JudgeServer::Url() const
{
    return "http://" + std::string(kAddress) + ":" + std::to_string(port_) + "/get";
}

void JudgeServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Looked at before the listening socket, so a stop wins over clients still waiting to be
        // accepted.
        if (fds[1].revents != 0)
            return;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One client at a time: a stalled one is given up after a second.
        const timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string_view origin(text);
        // Both choices outlive the call: the view points into ownOrigin_ or into the local text
        // buffer.
        Answer(fd, !ownOrigin_.empty() && origin == "127.0.0.1" ? ownOrigin_ : origin);
        ::close(fd);
    }
}

void JudgeServer::Answer(int fd, std::string_view peer)
{
    std::string head;
    char buffer[4096];
    // The blank line may arrive split over two reads, so the whole text is searched each time. A
    // client that closes or times out first gets no reply and is not counted.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // Keeps the last header's own line end, so that each line in the loop below is closed by one.
    head.resize(head.find("\r\n\r\n") + 2);

    std::string headers;
    bool first = true;
    // Starts behind the request line: in "GET /get HTTP/1.1\r\nVia: x\r\n" line begins at 19, end
    // is 25, and the next line is 27, the size, which ends the loop.
    for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
        const std::size_t end = head.find("\r\n", line);
        const std::string_view text = std::string_view(head).substr(line, end - line);
        line = end + 2;
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = text.substr(0, colon);
        std::string_view value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (shape_ == JudgeShape::HttpbinJson) {
            headers += std::string(first ? "" : ", \n") + "    \"" + JsonEscaped(name) + "\": \"" +
                       JsonEscaped(value) + "\"";
        } else {
            headers += CgiName(name) + " = " + std::string(value) + "\n";
        }
        first = false;
    }
    const std::string body = shape_ == JudgeShape::HttpbinJson
                                 ? "{\n  \"args\": {}, \n  \"headers\": {\n" + headers +
                                       "\n  }, \n  \"origin\": \"" + std::string(peer) +
                                       "\", \n  \"url\": \"" + Url() + "\"\n}\n"
                                 : "<html><body><pre>\nREMOTE_ADDR = " + std::string(peer) +
                                       "\nREMOTE_PORT = 40000\nREQUEST_METHOD = GET\n" + headers +
                                       "</pre></body></html>\n";
    const std::string type = shape_ == JudgeShape::HttpbinJson ? "application/json" : "text/html";
    // Counted before the answer leaves, so that a client that has it finds it counted.
    ++answered_;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}
