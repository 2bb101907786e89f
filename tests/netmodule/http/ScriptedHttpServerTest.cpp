// The scripted server itself, driven by a plain socket client.
#include "ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns a blocking descriptor that the caller must close. A refused connection is recorded as a
// failure, but the descriptor still comes back.
int Connect(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

void SendAll(int fd, std::string_view bytes)
{
    // MSG_NOSIGNAL turns a send to a closed connection into an error that this assertion reports,
    // instead of a SIGPIPE that would end the whole test program.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

std::string ReadToEnd(int fd)
{
    std::string out;
    char buf[1024];
    // Blocks until the peer closes, so it suits only replies after which the server ends the
    // connection.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ScriptedHttpServer, SendsTheScriptedBytesAndRecordsEveryByteReceived)
{
    ScriptedHttpServer server;
    server.Enqueue("HTTP/1.1 200 OK\r\n\r\nbody");
    const int fd = Connect(server.port());
    SendAll(fd, "GET /a HTTP/1.1\r\nX: y\r\n\r\n");
    // Goes out after the blank line that ends the head, so the record must also cover bytes beyond
    // the head.
    SendAll(fd, "after the head");
    EXPECT_EQ(ReadToEnd(fd), "HTTP/1.1 200 OK\r\n\r\nbody");
    close(fd);
    server.Stop();
    EXPECT_EQ(server.Requests(),
              std::vector<std::string>{"GET /a HTTP/1.1\r\nX: y\r\n\r\nafter the head"});
}

TEST(ScriptedHttpServer, RepliesInOrderAndClosesWhenNoneIsQueued)
{
    ScriptedHttpServer server;
    server.Enqueue("first");
    server.Enqueue("second");
    // The third round finds the queue empty: its connection is still accepted and counted, then
    // closed without a byte.
    for (const char* expected : {"first", "second", ""}) {
        const int fd = Connect(server.port());
        SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(ReadToEnd(fd), expected);
        close(fd);
    }
    server.Stop();
    EXPECT_EQ(server.ConnectionCount(), 3u);
}

TEST(ScriptedHttpServer, StopEndsAStalledConnection)
{
    ScriptedHttpServer server;
    ScriptedReply stall{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart"};
    // The head promises 9 body bytes but only the 4 of "part" follow, and the connection then
    // stays open.
    stall.closeAfter = false;
    server.Enqueue(stall);
    const int fd = Connect(server.port());
    SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    std::string received(stall.bytes.size(), '\0');
    // MSG_WAITALL waits for the whole partial reply, so Stop is called only once the server has
    // sent everything and is holding the connection.
    ASSERT_EQ(recv(fd, received.data(), received.size(), MSG_WAITALL),
              static_cast<ssize_t>(received.size()));
    EXPECT_EQ(received, stall.bytes);
    server.Stop();                // returns although the client keeps its end open ...
    EXPECT_EQ(ReadToEnd(fd), ""); // ... and closes the connection
    close(fd);
}

TEST(ScriptedHttpServer, HttpReplyWritesStatusLengthHeadersAndBody)
{
    EXPECT_EQ(
        HttpReply(404, "Not Found", "gone", "X-A: 1"),
        "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\nX-A: 1\r\n\r\ngone");
    EXPECT_EQ(HttpReply(200, "OK", ""),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

} // namespace
