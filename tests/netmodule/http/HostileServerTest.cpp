// Servers that try to make the client hang or hoard memory, or frame their answers against the
// standard: each Get must fail, and soon, or read the body exactly as the framing says.
#include "HttpClient.h"
#include "HttpErrorKindName.h"
#include "ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

HttpLimits ShortLimits()
{
    HttpLimits limits;
    limits.connectTimeout = 2s;
    limits.totalTimeout = 10s;
    limits.maxBodyBytes = 1024 * 1024;
    return limits;
}

// The kind of error a Get throws, as text so a failure shows the message; "returned" when the
// Get succeeded.
std::string FailureOf(const std::string& url, const HttpLimits& limits)
{
    try {
        (void)HttpClient(limits).Get(url);
        return "returned";
    } catch (const HttpError& e) {
        return KindName(e.kind());
    }
}

// A server on 127.0.0.1 that answers one connection with `head`, then sends `piece` over and
// over until the client goes away: a body without end.
class EndlessServer
{
public:
    EndlessServer(std::string head, std::string piece)
        : head_(std::move(head)), piece_(std::move(piece))
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listenFd_, 1), 0);
        EXPECT_EQ(getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~EndlessServer()
    {
        stop_ = true;
        thread_.join();
        close(listenFd_);
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // True once a send failed because the client closed the connection.
    bool ClientHungUp() const { return hungUp_; }

private:
    bool Wait(int fd, short events)
    {
        pollfd p{fd, events, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    void Serve()
    {
        if (!Wait(listenFd_, POLLIN))
            return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos && Wait(fd, POLLIN)) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string_view pending = head_;
        while (Wait(fd, POLLOUT)) {
            if (pending.empty())
                pending = piece_;
            const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n < 0) {
                hungUp_ = errno == EPIPE || errno == ECONNRESET;
                break;
            }
            pending.remove_prefix(static_cast<std::size_t>(n));
        }
        close(fd);
    }

    std::string head_;
    std::string piece_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hungUp_{false};
    std::thread thread_;
};

struct EndlessCase
{
    const char* name;
    std::string head;
    std::string piece;
};

void PrintTo(const EndlessCase& row, std::ostream* out)
{
    *out << row.name;
}

class HostileEndlessBody : public testing::TestWithParam<EndlessCase>
{
};

TEST_P(HostileEndlessBody, StopsAtTheCap)
{
    EndlessServer server(GetParam().head, GetParam().piece);
    EXPECT_EQ(FailureOf(server.Url(), ShortLimits()), "TooLarge");
    // The client closed the connection rather than leaving the server to write on.
    for (int i = 0; i < 100 && !server.ClientHungUp(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server.ClientHungUp());
}

const std::string kPiece(64 * 1024, 'a');
const std::string kChunk = "10000\r\n" + kPiece + "\r\n"; // 0x10000 bytes each

INSTANTIATE_TEST_SUITE_P(
    Table, HostileEndlessBody,
    testing::Values(EndlessCase{"UntilClose", "HTTP/1.1 200 OK\r\n\r\n", kPiece},
                    EndlessCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                kChunk}),
    [](const auto& row) { return std::string(row.param.name); });

// Many megabytes of header: as many lines, or one line without end.
struct HeaderCase
{
    const char* name;
    std::string reply;
};

void PrintTo(const HeaderCase& row, std::ostream* out)
{
    *out << row.name;
}

class HostileHeader : public testing::TestWithParam<HeaderCase>
{
};

TEST_P(HostileHeader, AHugeHeaderBlockFails)
{
    ScriptedHttpServer server;
    server.Enqueue(GetParam().reply);
    EXPECT_EQ(FailureOf(server.Url(), ShortLimits()), "TooLarge");
}

std::string ManyHeaderLines(std::size_t bytes)
{
    std::string reply = "HTTP/1.1 200 OK\r\n";
    const std::string line = "X-Filler: " + std::string(90, 'f') + "\r\n";
    while (reply.size() < bytes)
        reply += line;
    return reply + "Content-Length: 2\r\n\r\nok";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileHeader,
                         testing::Values(HeaderCase{"ManyLines", ManyHeaderLines(8 * 1024 * 1024)},
                                         HeaderCase{"OneLongLine",
                                                    "HTTP/1.1 200 OK\r\nX-Filler: " +
                                                        std::string(8 * 1024 * 1024, 'f') +
                                                        "\r\nContent-Length: 2\r\n\r\nok"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HostileTrickle, OneByteASecondStopsAtTheTimeOut)
{
    ScriptedHttpServer server;
    ScriptedReply reply{HttpReply(200, "OK", std::string(100, 'x'))};
    reply.trickleBytes = 1;
    reply.trickleDelay = 1s;
    server.Enqueue(reply);
    HttpLimits limits = ShortLimits();
    limits.totalTimeout = 1500ms;
    EXPECT_EQ(FailureOf(server.Url(), limits), "Timeout");
}

TEST(HostileReset, AResetAfterMostOfALargeBodyFails)
{
    ScriptedHttpServer server;
    ScriptedReply reply{"HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" +
                        std::string(600000, 'x')};
    reply.reset = true;
    server.Enqueue(reply);
    EXPECT_EQ(FailureOf(server.Url(), ShortLimits()), "Other");
}

// Framing the standard forbids or reads its own way, and the failures libcurl reports in more
// than one way: each reply gives one kind of failure, or exactly one body.
struct FramingCase
{
    const char* name;
    ScriptedReply reply;
    std::string outcome; // a kind's name, or Body(text)
};

void PrintTo(const FramingCase& row, std::ostream* out)
{
    *out << row.name;
}

std::string Body(std::string_view text)
{
    return "body \"" + std::string(text) + "\"";
}

// What a Get gives: the kind of error, or the body it returned (ASCII here).
std::string OutcomeOf(const std::string& url)
{
    try {
        const std::u16string text = HttpClient(ShortLimits()).Get(url);
        return Body(std::string(text.begin(), text.end()));
    } catch (const HttpError& e) {
        return KindName(e.kind());
    }
}

class HostileFraming : public testing::TestWithParam<FramingCase>
{
};

TEST_P(HostileFraming, FailsOrReadsAsTheStandardSays)
{
    ScriptedHttpServer server;
    server.Enqueue(GetParam().reply);
    EXPECT_EQ(OutcomeOf(server.Url()), GetParam().outcome);
}

// A reply with this header block and body; the server closes the connection after it.
ScriptedReply Reply(std::string_view headers, std::string_view body)
{
    return ScriptedReply{"HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n" + std::string(body)};
}

ScriptedReply ResetAfter(std::string_view headers, std::string_view body)
{
    ScriptedReply reply = Reply(headers, body);
    reply.reset = true;
    return reply;
}

const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kHelloChunks = "5\r\nhello\r\n0\r\n\r\n";

std::string HeaderLines(std::size_t bytes)
{
    std::string lines;
    while (lines.size() < bytes)
        lines += "X-Filler: " + std::string(90, 'f') + "\r\n";
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileFraming,
    testing::Values(
        // Content-Length: one decimal length, repeated at most (RFC 9112 6.3, RFC 9110 8.6).
        FramingCase{"TwoLengthsDiffer",
                    Reply("Content-Length: 5\r\nContent-Length: 3\r\n", "hello"), "Malformed"},
        FramingCase{"LengthListDiffers", Reply("Content-Length: 5, 3\r\n", "hello"), "Malformed"},
        FramingCase{"LengthFoldedIntoTwo", Reply("Content-Length: 5\r\n 3\r\n", "hello"),
                    "Malformed"},
        FramingCase{"LengthNotDecimal", Reply("Content-Length: 0x5\r\n", "hello"), "Malformed"},
        FramingCase{"LengthWithJunk", Reply("Content-Length: 5x\r\n", "hello"), "Malformed"},
        FramingCase{"LengthRepeated",
                    Reply("Content-Length: 5\r\nContent-Length: 5\r\n", "helloEXTRA"),
                    Body("hello")},
        FramingCase{"LengthListRepeated", Reply("Content-Length: 5, 05,\r\n", "helloEXTRA"),
                    Body("hello")},
        FramingCase{"ChunkedOverridesLengths",
                    Reply("Content-Length: 5, 3\r\n" + kChunked, kHelloChunks), Body("hello")},
        FramingCase{"NoContentIgnoresLengths",
                    ScriptedReply{"HTTP/1.1 204 No Content\r\nContent-Length: 1, 2\r\n\r\n"},
                    Body("")},
        // Transfer-Encoding: chunked, once and last, or the answer fails.
        FramingCase{"ChunkedThenAnother",
                    Reply("Transfer-Encoding: chunked, another\r\n", kHelloChunks), "Malformed"},
        FramingCase{"ChunkedThenGzip", Reply("Transfer-Encoding: chunked, gzip\r\n", kHelloChunks),
                    "Malformed"},
        FramingCase{"GzipOnly", Reply("Transfer-Encoding: gzip\r\n", "until the close"),
                    "Malformed"},
        FramingCase{"GzipInASecondField",
                    Reply(kChunked + "Transfer-Encoding: gzip\r\n", kHelloChunks), "Malformed"},
        FramingCase{"ChunkedTwice", Reply("Transfer-Encoding: chunked, chunked\r\n", kHelloChunks),
                    "Malformed"},
        FramingCase{"EmptyTransferEncoding",
                    Reply("Transfer-Encoding: \r\nContent-Length: 5\r\n", "hello"), "Malformed"},
        FramingCase{"AnotherThenChunked",
                    Reply("Transfer-Encoding: another, CHUNKED\r\n", kHelloChunks), Body("hello")},
        // Broken chunk framing, whichever code libcurl reports it with.
        FramingCase{"ChunkSizeNotHex", Reply(kChunked, "zz\r\nabc\r\n0\r\n\r\n"), "Malformed"},
        FramingCase{"ChunkSizeTooLong", Reply(kChunked, std::string(20, '1') + "\r\nhello\r\n"),
                    "Malformed"},
        FramingCase{"ChunkDataTooLong", Reply(kChunked, "5\r\nhelloXX\r\n0\r\n\r\n"), "Malformed"},
        FramingCase{"ChunkCutShort", Reply(kChunked, "5\r\nab"), "Malformed"},
        FramingCase{"LastChunkMissing", Reply(kChunked, "5\r\nhello\r\n"), "Malformed"},
        FramingCase{"TrailerWithoutColon", Reply(kChunked, "5\r\nhello\r\n0\r\nno colon\r\n\r\n"),
                    "Malformed"},
        FramingCase{
            "TrailerTooLong",
            Reply(kChunked, "5\r\nhello\r\n0\r\nX-T: " + std::string(10000, 't') + "\r\n\r\n"),
            "Malformed"},
        FramingCase{"ResetInChunkedBody", ResetAfter(kChunked, "5\r\nhello\r\n"), "Other"},
        // A header block over libcurl's caps: one line, all lines, the status line.
        FramingCase{"HeaderLineOverCap",
                    Reply("X-Filler: " + std::string(200 * 1024, 'f') + "\r\n", "ok"), "TooLarge"},
        FramingCase{"HeaderBlockOverCap", Reply(HeaderLines(400 * 1024), "ok"), "TooLarge"},
        FramingCase{"StatusLineOverCap",
                    ScriptedReply{"HTTP/1.1 200 " + std::string(200 * 1024, 'o') + "\r\n\r\nok"},
                    "TooLarge"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
