// HttpClient against the scripted server: each case is a reply and the request that must arrive.
#include "HttpClient.h"

#include "HttpErrorKindName.h"
#include "ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// ExpectedRequest puts this path in the request line, so a test that compares against it must ask
// for server.Url(kPath) and no other path.
constexpr std::string_view kPath = "/proxy/index.php";

// The one request the client may send for kPath to a host: nothing more, nothing less.
std::string ExpectedRequest(std::string_view hostHeader)
{
    // The request is compared as one string, so the order and spelling of the headers and the
    // closing blank line count as much as their values. A header that libcurl added by default
    // would break the match.
    return "GET " + std::string(kPath) +
           " HTTP/1.1\r\n"
           "Host: " +
           std::string(hostHeader) +
           "\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
           "\r\n";
}

std::string ExpectedRequest(const ScriptedHttpServer& server)
{
    return ExpectedRequest("127.0.0.1:" + std::to_string(server.port()));
}

// Short enough that a case that waits for a time-out still ends soon.
HttpLimits TestLimits()
{
    // Fields not set here, maxBodyBytes among them, keep the defaults of HttpLimits. The result is
    // a copy, so a test can tighten one limit without touching the others.
    HttpLimits limits;
    limits.connectTimeout = 2s;
    limits.totalTimeout = 5s;
    return limits;
}

// Each byte as the character of the same number.
std::u16string Widen(std::string_view bytes)
{
    std::u16string out;
    // The step through unsigned char matters where char is signed: the byte 0x8b would be negative
    // there and widen to 0xff8b instead of 0x008b.
    for (const char c : bytes)
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// The error a Get throws; a Get that returns fails the test.
HttpError GetError(const std::string& url, const HttpLimits& limits = TestLimits())
{
    // Only HttpError is caught. An exception of another type leaves the function, and GoogleTest
    // reports it as a failure of the test.
    try {
        HttpClient client(limits);
        const std::u16string text = client.Get(url);
        ADD_FAILURE() << "Get succeeded, " << text.size() << " characters";
    } catch (const HttpError& e) {
        return e;
    }
    // Reached after ADD_FAILURE, which records a failure but does not end the test, so the caller
    // still needs an error to look at.
    return HttpError(HttpError::Kind::Other, "no error");
}

// Names the instances of a table after its rows.
template <class Case> std::string CaseName(const testing::TestParamInfo<Case>& row)
{
    // GoogleTest wants these names non-empty, unique within the table and made of ASCII letters
    // and digits, so a new row's name must be that too.
    return row.param.name;
}

// Test names in listings show the row's name rather than its bytes.
template <class Case>
requires requires(const Case& c)
{
    // Limits the template to types with a name member. Unconstrained, it would also be chosen for
    // types of this namespace that have no name, and then fail to compile.
    c.name;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the row types.
void PrintTo(const Case& row, std::ostream* out)
{
    *out << row.name;
}

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it. The names of the kinds are compared, which makes the message readable. The error argument
// appears twice in the expansion, so pass a variable and not a call that runs a Get.
#define EXPECT_KIND(error, expected)                                                               \
    EXPECT_STREQ(KindName((error).kind()), KindName(expected)) << (error).what()

// --- The request on the wire -------------------------------------------------------------------

TEST(HttpClientRequest, IsExactlyTheRequestLineAndFourHeaders)
{
    ScriptedHttpServer server;
    server.Enqueue(HttpReply(200, "OK", "page"));
    HttpClient client(TestLimits());
    EXPECT_EQ(client.Get(server.Url(kPath)), u"page");
    server.Stop();
    // The whole list is compared, not just its first entry, so a second request would fail the
    // test as surely as a wrong one.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{ExpectedRequest(server)});
}

TEST(HttpClientRequest, HostHeaderCarriesThePortOnlyWhenItIsNot80)
{
    // HostHeaderValue is asked directly, because a port 80 case over the wire would need a server
    // on that port. An explicit :80 must give the same value as no port at all; any other port
    // stays in, as :8080 does.
    const std::pair<std::string, std::string> cases[] = {
        {"http://proxylist.example/proxy/index.php", "proxylist.example"},
        {"http://proxylist.example:80/proxy/socks4.php", "proxylist.example"},
        {"http://proxylist.example:8080/proxy/socks5.php", "proxylist.example:8080"},
        {"http://127.0.0.1:47651/proxy/index.php", "127.0.0.1:47651"},
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(HostHeaderValue(url), host) << url;
}

TEST(HttpClientRequest, OnlyHttpUrlsAreAccepted)
{
    for (const std::string url :
         {"https://proxylist.example/", "ftp://proxylist.example/", "not a url", ""}) {
        const HttpError e = GetError(url);
        // Other is also the kind of the placeholder that GetError returns after a success. If one
        // of these URLs were accepted, the ADD_FAILURE in GetError would fail the test, not this
        // comparison.
        EXPECT_KIND(e, HttpError::Kind::Other);
    }
}

TEST(HttpClientRequest, NoCookieIsSentAfterAnAnswerSetOne)
{
    ScriptedHttpServer server;
    server.Enqueue(HttpReply(200, "OK", "first", "Set-Cookie: session=abc; Path=/\r\n"));
    server.Enqueue(HttpReply(200, "OK", "second"));
    server.Enqueue(HttpReply(200, "OK", "third"));
    // This client makes the first two Gets, so a cookie it kept for itself would show in the
    // second request. The third Get uses a new client, which would show a cookie kept outside the
    // object.
    HttpClient client(TestLimits());
    EXPECT_EQ(client.Get(server.Url(kPath)), u"first");
    EXPECT_EQ(client.Get(server.Url(kPath)), u"second");
    EXPECT_EQ(HttpClient(TestLimits()).Get(server.Url(kPath)), u"third");
    server.Stop();
    // One fresh connection per Get, each with the same cookie-free request.
    EXPECT_EQ(server.Requests(), std::vector<std::string>(3, ExpectedRequest(server)));
}

// Sets the proxy variables for the lifetime of the guard and clears the no-proxy lists.
class ProxyEnvironment
{
public:
    explicit ProxyEnvironment(const std::string& proxyUrl)
    {
        // Both spellings are set because libcurl reads http_proxy in lower case only but takes
        // all_proxy in either case.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            Set(name, proxyUrl.c_str());
        for (const char* name : {"no_proxy", "NO_PROXY"})
            Set(name, nullptr);
    }
    ~ProxyEnvironment()
    {
        // A variable that was not set before is removed again rather than set to an empty string,
        // since the two are different states for a program that reads it.
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    void Set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid after the change. Set must run once per name, as it does
        // in the constructor: a second call would save the guard's own value over the original
        // one.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpClientRequest, ProxyVariablesAreIgnored)
{
    ScriptedHttpServer proxy;
    // A Get that went through the proxy would return this text instead of "direct", and the proxy
    // would count a connection.
    proxy.Enqueue(HttpReply(200, "OK", "from the proxy"));
    ScriptedHttpServer server;
    server.Enqueue(HttpReply(200, "OK", "direct"));
    {
        // The environment belongs to the whole process, so the guard lives in a block of its own:
        // it must still exist while the Get runs, and the old values are back as soon as the block
        // ends.
        const ProxyEnvironment env(proxy.Url(""));
        EXPECT_EQ(HttpClient(TestLimits()).Get(server.Url(kPath)), u"direct");
    }
    proxy.Stop();
    server.Stop();
    EXPECT_EQ(proxy.ConnectionCount(), 0u);
    EXPECT_EQ(server.Requests(), std::vector<std::string>{ExpectedRequest(server)});
}

// --- Status codes ------------------------------------------------------------------------------

struct StatusCase
{
    const char* name;
    std::string reply;
    std::optional<std::u16string> text;             // success with this text, or ...
    long status = 0;                                // ... HttpError(Status) with this code ...
    // The defaults let a success row stop after its text and a status row after its code. Rows of
    // another kind name it here and expect status() to be 0, as s000 and s099 do.
    HttpError::Kind kind = HttpError::Kind::Status; // ... or an error of another kind
};

class HttpClientStatus : public testing::TestWithParam<StatusCase>
{
};

TEST_P(HttpClientStatus, OutcomeFollowsTheStatusCode)
{
    const StatusCase& c = GetParam();
    ScriptedHttpServer server;
    // The first of two queued replies is the one under test.
    server.Enqueue(c.reply);
    // Should the client follow a redirect or retry with credentials, this would answer it.
    server.Enqueue(HttpReply(200, "OK", "second request"));
    const std::string url = server.Url(kPath);
    // A row with a text expects the Get to return it; a row with nullopt expects an HttpError,
    // whose kind and status are both checked.
    if (c.text) {
        EXPECT_EQ(HttpClient(TestLimits()).Get(url), *c.text);
    } else {
        const HttpError e = GetError(url);
        EXPECT_KIND(e, c.kind);
        EXPECT_EQ(e.status(), c.status);
    }
    server.Stop();
    // One request must have arrived, whatever the outcome. A redirect followed or a login retried
    // would add a second entry here.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{ExpectedRequest(server)});
}

std::string Redirect(int status, std::string_view reason)
{
    // The Location is a path without a host, so a client that followed it would come back to the
    // same server and receive the second queued reply.
    return HttpReply(status, reason, "moved", "Location: /proxy/socks4.php\r\n");
}

// The rows sit on both sides of the borders: 200 to 299 succeed, 300 and 399 do not. Of the
// interim codes, 100 is skipped, even twice in a row, and the answer after it counts, so 100 then
// 404 gives status 404. The codes 101, 102 and 103 end the Get as status errors, although a 200
// follows in the same bytes for the last two. A 204 has no body, so the "junk" after its header
// must not reach the text.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientStatus,
    testing::Values(
        StatusCase{"s200", HttpReply(200, "OK", "page"), u"page"},
        StatusCase{"s201", HttpReply(201, "Created", "page"), u"page"},
        StatusCase{"s203", HttpReply(203, "Non-Authoritative Information", "page"), u"page"},
        StatusCase{"s206", HttpReply(206, "Partial Content", "page"), u"page"},
        StatusCase{"s299", HttpReply(299, "Whatever", "page"), u"page"},
        StatusCase{"s200EmptyBody", HttpReply(200, "OK", ""), u""},
        StatusCase{"s200NoReason", "HTTP/1.1 200\r\nContent-Length: 4\r\n\r\npage", u"page"},
        StatusCase{"s200Http10", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\npage", u"page"},
        StatusCase{"s204", "HTTP/1.1 204 No Content\r\n\r\n", u""},
        StatusCase{"s204BodyNotRead", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\njunk",
                   u""},
        StatusCase{"s100Then200",
                   "HTTP/1.1 100 Continue\r\n\r\n" + HttpReply(200, "OK", "after 100"),
                   u"after 100"},
        StatusCase{"s100WithHeaderTwiceThen200",
                   "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                   "HTTP/1.1 100 Continue\r\n\r\n" +
                       HttpReply(200, "OK", "after 100"),
                   u"after 100"},
        StatusCase{"s100Then404",
                   "HTTP/1.1 100 Continue\r\n\r\n" + HttpReply(404, "Not Found", "gone"),
                   std::nullopt, 404},
        StatusCase{"s101", HttpReply(101, "Switching Protocols", ""), std::nullopt, 101},
        StatusCase{"s102Then200", "HTTP/1.1 102 Processing\r\n\r\n" + HttpReply(200, "OK", "page"),
                   std::nullopt, 102},
        StatusCase{"s103Then200",
                   "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
                       HttpReply(200, "OK", "page"),
                   std::nullopt, 103},
        StatusCase{"s300", Redirect(300, "Multiple Choices"), std::nullopt, 300},
        StatusCase{"s301", Redirect(301, "Moved Permanently"), std::nullopt, 301},
        StatusCase{"s302", Redirect(302, "Found"), std::nullopt, 302},
        StatusCase{"s303", Redirect(303, "See Other"), std::nullopt, 303},
        StatusCase{"s304", "HTTP/1.1 304 Not Modified\r\n\r\n", std::nullopt, 304},
        StatusCase{"s307", Redirect(307, "Temporary Redirect"), std::nullopt, 307},
        StatusCase{"s308", Redirect(308, "Permanent Redirect"), std::nullopt, 308},
        StatusCase{"s399", Redirect(399, "Odd"), std::nullopt, 399},
        StatusCase{"s400", HttpReply(400, "Bad Request", "error page"), std::nullopt, 400},
        StatusCase{"s401",
                   HttpReply(401, "Unauthorized", "login", "WWW-Authenticate: Basic realm=\"x\""),
                   std::nullopt, 401},
        StatusCase{"s403", HttpReply(403, "Forbidden", "error page"), std::nullopt, 403},
        StatusCase{"s404", HttpReply(404, "Not Found", "error page"), std::nullopt, 404},
        StatusCase{"s407",
                   HttpReply(407, "Proxy Authentication Required", "login",
                             "Proxy-Authenticate: Basic realm=\"x\""),
                   std::nullopt, 407},
        StatusCase{"s500", HttpReply(500, "Internal Server Error", "error page"), std::nullopt,
                   500},
        StatusCase{"s503", HttpReply(503, "Service Unavailable", "error page"), std::nullopt, 503},
        // libcurl itself refuses a code below 100 as unreadable.
        StatusCase{"s000", HttpReply(0, "Zero", "page"), std::nullopt, 0,
                   HttpError::Kind::Malformed},
        StatusCase{"s099", HttpReply(99, "Low", "page"), std::nullopt, 0,
                   HttpError::Kind::Malformed},
        StatusCase{"s600", HttpReply(600, "Beyond", "page"), std::nullopt, 600},
        StatusCase{"s999", HttpReply(999, "Beyond", "page"), std::nullopt, 999}),
    CaseName<StatusCase>);

// --- Body framing and content ------------------------------------------------------------------

struct FramingCase
{
    const char* name;
    // A ScriptedReply rather than a plain string, so that a row also decides whether the
    // connection stays open and how fast the bytes come.
    ScriptedReply reply;
    std::u16string text;
};

class HttpClientFraming : public testing::TestWithParam<FramingCase>
{
};

TEST_P(HttpClientFraming, BodyEndsWhereTheFramingSays)
{
    ScriptedHttpServer server;
    server.Enqueue(GetParam().reply);
    // With a held reply, a client that waited for the close instead of obeying the framing would
    // run into the 5 s total time-out, and the HttpError would fail the test.
    EXPECT_EQ(HttpClient(TestLimits()).Get(server.Url(kPath)), GetParam().text);
}

// closeAfter = false: the server keeps the connection open, so the body must end by its framing.
ScriptedReply Held(std::string bytes)
{
    ScriptedReply r{std::move(bytes)};
    r.closeAfter = false;
    return r;
}

ScriptedReply Trickled(std::string bytes)
{
    // Pieces of three bytes cut the reply in awkward places. In kChunked the header block takes 47
    // bytes, so one piece is its last CRLF plus the "5" of the first chunk size, and the CRLF
    // after that "5" comes in the next piece. The 94 bytes need 32 pieces, which at 2 ms each
    // stays far below the time-out.
    ScriptedReply r = Held(std::move(bytes));
    r.trickleBytes = 3;
    r.trickleDelay = 2ms;
    return r;
}

// Two chunks of 5 and 7 bytes that decode to the 12 characters "hello, world". The extension after
// the semicolon and the trailer field after the last chunk belong to the framing and must not show
// up in the text.
const std::string kChunked = "HTTP/1.1 200 OK\r\n"
                             "Transfer-Encoding: chunked\r\n"
                             "\r\n"
                             "5\r\nhello\r\n"
                             "7;ext=1\r\n, world\r\n"
                             "0\r\n"
                             "X-Trailer: t\r\n"
                             "\r\n";

// Rows whose body ends by its own framing use Held or Trickled; the two UntilClose rows need the
// server to close, since nothing else ends their body. Where chunked meets a Content-Length of 3,
// obeying the length would give "hel". The gzip body is built with an explicit length of 32
// because it contains zero bytes, at which a plain C string would stop. No charset is declared for
// it, and each byte is expected as the character of the same number.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientFraming,
    testing::Values(
        FramingCase{"ContentLength", Held(HttpReply(200, "OK", "hello")), u"hello"},
        FramingCase{"ContentLengthStopsBeforeExtraBytes",
                    Held("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"), u"hello"},
        FramingCase{"Chunked", Held(kChunked), u"hello, world"},
        FramingCase{"ChunkedTrickled", Trickled(kChunked), u"hello, world"},
        FramingCase{"ChunkedWinsOverContentLength",
                    Held("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                         "\r\n5\r\nhello\r\n0\r\n\r\n"),
                    u"hello"},
        FramingCase{"UntilClose", ScriptedReply{"HTTP/1.1 200 OK\r\n\r\nup to the close"},
                    u"up to the close"},
        FramingCase{"UntilCloseHttp10", ScriptedReply{"HTTP/1.0 200 OK\r\n\r\nup to the close"},
                    u"up to the close"},
        FramingCase{"BareLineFeeds", Held("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"), u"hello"},
        // A compressed body in spite of "identity": its bytes, not what they decompress to.
        FramingCase{"GzipNotDecompressed",
                    Held(HttpReply(200, "OK",
                                   std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29"
                                               "\xb0\xcb\x48\xcd\xc9\xc9\xb7\xd1\x2f\xb0\x03\x00"
                                               "\x44\xfb\xae\xd2\x0c\x00\x00\x00",
                                               32),
                                   "Content-Type: text/html\r\nContent-Encoding: gzip\r\n")),
                    Widen(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\xb0\xcb"
                                      "\x48\xcd\xc9\xc9\xb7\xd1\x2f\xb0\x03\x00\x44\xfb\xae\xd2"
                                      "\x0c\x00\x00\x00",
                                      32))},
        // The charset is applied to the body: GBK declared in the header, or in the page's head.
        FramingCase{"CharsetFromHeader",
                    Held(HttpReply(200, "OK", "\xc7\xe0\xf0\xbd\xba\xd0",
                                   "Content-Type: text/html; charset=gbk\r\n")),
                    u"青鸾盒"},
        FramingCase{"CharsetFromMeta",
                    Held(HttpReply(200, "OK",
                                   "<html><head><meta charset=\"gb2312\"></head>"
                                   "<body>\xb4\xfa\xc0\xed</body></html>",
                                   "Content-Type: text/html\r\n")),
                    u"<html><head><meta charset=\"gb2312\"></head><body>代理</body></html>"}),
    CaseName<FramingCase>);

// --- Limits --------------------------------------------------------------------------------------

struct SizeCase
{
    const char* name;
    std::string reply;
    // A row that fits must carry exactly kSmallCap ASCII bytes, because the test compares the
    // length of the text with the cap itself.
    bool fits;
};

class HttpClientBodyLimit : public testing::TestWithParam<SizeCase>
{
};

// The cap is inclusive: a body of 16 bytes is returned, one of 17 fails.
constexpr std::size_t kSmallCap = 16;

std::string ChunkedReply(std::string_view body)
{
    char size[16];
    // Chunk sizes are written in hexadecimal: the 16-byte body is announced as "10" and the
    // 17-byte body as "11".
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           std::string(body) + "\r\n0\r\n\r\n";
}

TEST_P(HttpClientBodyLimit, ABodyOverTheCapFails)
{
    ScriptedHttpServer server;
    server.Enqueue(GetParam().reply);
    HttpLimits limits = TestLimits();
    limits.maxBodyBytes = kSmallCap;
    if (GetParam().fits) {
        EXPECT_EQ(HttpClient(limits).Get(server.Url(kPath)).size(), kSmallCap);
    } else {
        const HttpError e = GetError(server.Url(kPath), limits);
        EXPECT_KIND(e, HttpError::Kind::TooLarge);
    }
}

const std::string kAtCap(kSmallCap, 'a');
const std::string kOverCap(kSmallCap + 1, 'a');

// Each way of framing a body is tried at the cap and one byte over it. A Content-Length announces
// the excess before the body starts, while a body that runs to the close shows it only as the
// bytes arrive, so the cap has to hold in both situations.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientBodyLimit,
    testing::Values(SizeCase{"ContentLengthAtCap", HttpReply(200, "OK", kAtCap), true},
                    SizeCase{"ContentLengthOverCap", HttpReply(200, "OK", kOverCap), false},
                    SizeCase{"ChunkedAtCap", ChunkedReply(kAtCap), true},
                    SizeCase{"ChunkedOverCap", ChunkedReply(kOverCap), false},
                    SizeCase{"UntilCloseAtCap", "HTTP/1.1 200 OK\r\n\r\n" + kAtCap, true},
                    SizeCase{"UntilCloseOverCap", "HTTP/1.1 200 OK\r\n\r\n" + kOverCap, false}),
    CaseName<SizeCase>);

TEST(HttpClientLimits, TheProductDefaults)
{
    // These numbers are written out rather than taken from HttpLimits, so a change to a default
    // has to be repeated here to pass.
    const HttpLimits limits;
    EXPECT_EQ(limits.connectTimeout, 10s);
    EXPECT_EQ(limits.totalTimeout, 30s);
    EXPECT_EQ(limits.maxBodyBytes, 32u * 1024 * 1024);
    EXPECT_EQ(limits.abstractUnixSocket, ""); // the fuzzer's seam stays off
}

// The seam the reply fuzzer uses: the same request goes to an abstract Unix socket instead, and
// the hook, run once the connection is made, can answer it on the client's own thread.
TEST(HttpClientLimits, TheUnixSocketSeamSendsTheSameRequest)
{
    // Abstract socket names are shared by the processes of a network namespace. The process id
    // keeps two runs at the same time from claiming the same name.
    const std::string name = "quillbox-test-http-" + std::to_string(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name goes in from the second byte. The first stays zero from the initialisation above,
    // which is what marks the address as abstract instead of a path in the file system.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listenFd, 0);
    // The length stops right after the name, since an abstract name is as long as the address
    // length says and trailing zeros would be part of it. With process id 1234 the name has 23
    // characters, so on Linux the length is 2 + 1 + 23 = 26.
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(listen(listenFd, 1), 0);
    int serverFd = -1;
    HttpLimits limits = TestLimits();
    limits.abstractUnixSocket = name;
    // The kernel completes a connection to a listening Unix socket without waiting for accept, so
    // accept4 finds it already queued and does not block the client's thread. The reply is sent
    // without reading the request first, and waits in the socket buffer until the client gets to
    // it.
    limits.onUnixConnected = [&] {
        serverFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        const std::string reply = HttpReply(200, "OK", "over the seam");
        (void)send(serverFd, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
    EXPECT_EQ(HttpClient(limits).Get("http://127.0.0.1:8080" + std::string(kPath)),
              u"over the seam");
    close(listenFd);
    // Still -1 if the hook never ran or accept4 failed; there is then no socket to read from.
    ASSERT_GE(serverFd, 0);
    // The client has closed its end: what it sent is all there.
    std::string request;
    char buf[4096];
    // recv returns 0 once the peer has closed and the data is used up. If the client still held
    // the connection open, this loop would block.
    for (ssize_t n; (n = recv(serverFd, buf, sizeof buf, 0)) > 0;)
        request.append(buf, static_cast<std::size_t>(n));
    close(serverFd);
    // The port in the Host header comes from the URL, although the connection went to the Unix
    // socket and not to port 8080.
    EXPECT_EQ(request, ExpectedRequest("127.0.0.1:8080"));
}

TEST(HttpClientLimits, AServerThatNeverAnswersTimesOut)
{
    ScriptedHttpServer server;
    server.Enqueue(Held("")); // reads the request, then says nothing
    HttpLimits limits = TestLimits();
    // Lower than the 2 s allowed for connecting and the 5 s of TestLimits, so the test waits about
    // a third of a second.
    limits.totalTimeout = 300ms;
    const HttpError e = GetError(server.Url(kPath), limits);
    EXPECT_KIND(e, HttpError::Kind::Timeout);
}

TEST(HttpClientLimits, AServerThatStallsMidBodyTimesOut)
{
    ScriptedHttpServer server;
    // Seven of the promised 100 bytes arrive and the connection stays open. The part already
    // received must not be returned as if it were the page.
    server.Enqueue(Held("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
    HttpLimits limits = TestLimits();
    limits.totalTimeout = 300ms;
    const HttpError e = GetError(server.Url(kPath), limits);
    EXPECT_KIND(e, HttpError::Kind::Timeout);
}

TEST(HttpClientCancel, ARaisedFlagStopsTheTransfer)
{
    ScriptedHttpServer server;
    HttpLimits limits = TestLimits();
    limits.totalTimeout = 20s; // a Get that ignored the flag would end as a Timeout

    // Raised before the Get: no connection is made.
    std::atomic<bool> cancel = true;
    // No reply is queued yet, so this Get has to end by the flag alone.
    try {
        (void)HttpClient(limits).Get(server.Url(kPath), &cancel);
        ADD_FAILURE() << "Get succeeded";
    } catch (const HttpError& e) {
        EXPECT_KIND(e, HttpError::Kind::Other);
    }
    EXPECT_EQ(server.ConnectionCount(), 0u);

    // Raised while the server holds the answer back.
    cancel = false;
    // Queued only now, so it is there for the second Get.
    server.Enqueue(Held(""));
    // The Get blocks the test's own thread, so another thread has to raise the flag; that is why
    // it is atomic.
    std::thread raiser([&] {
        // Once the whole request is in (the server records a connection before its first byte).
        const auto headIn = [&] {
            const std::vector<std::string> requests = server.Requests();
            return !requests.empty() && requests[0].find("\r\n\r\n") != std::string::npos;
        };
        // Raising the flag earlier could stop the client before its request is sent, and the
        // comparison of requests at the end would then fail.
        while (!headIn())
            std::this_thread::sleep_for(10ms);
        cancel = true;
    });
    try {
        (void)HttpClient(limits).Get(server.Url(kPath), &cancel);
        ADD_FAILURE() << "Get succeeded";
    } catch (const HttpError& e) {
        // The kind tells the two endings apart: a cancelled Get gives Other, while one that ran on
        // to its 20 s limit would give Timeout.
        EXPECT_KIND(e, HttpError::Kind::Other);
    }
    // The thread uses cancel and server by reference, so it must finish before they go out of
    // scope; destroying a std::thread that was not joined would also end the program.
    raiser.join();
    // The one request belongs to the second Get, as the first never connected.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{ExpectedRequest(server)});
}

// --- Connection failures -----------------------------------------------------------------------

TEST(HttpClientConnection, ARefusedPortFails)
{
    // A bound socket that does not listen: the port is ours, and connecting to it is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, which lets the kernel choose a free one at bind; getsockname then reads
    // back the number for the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const HttpError e =
        GetError("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/proxy/index.php");
    // Closed only after the Get. Had the socket been closed earlier, another process could take
    // the port and accept the connection.
    close(fd);
    EXPECT_KIND(e, HttpError::Kind::Connect);
}

TEST(HttpClientConnection, AnUnresolvableHostFails)
{
    // A label longer than DNS allows (63) fails inside the resolver, so no query leaves the host.
    const std::string host = std::string(64, 'q') + ".invalid";
    // The .invalid ending is reserved and never names a real host.
    const HttpError e = GetError("http://" + host + "/proxy/index.php");
    EXPECT_KIND(e, HttpError::Kind::Resolve);
}

// --- Replies that are not HTTP -------------------------------------------------------------------

struct MalformedCase
{
    const char* name;
    ScriptedReply reply;
    // Not the same for each row: an answer that breaks the protocol or ends too soon by a normal
    // close is Malformed, while a connection reset is Other.
    HttpError::Kind kind;
};

class HttpClientMalformed : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(HttpClientMalformed, FailsWithoutCrashing)
{
    ScriptedHttpServer server;
    server.Enqueue(GetParam().reply);
    const HttpError e = GetError(server.Url(kPath));
    EXPECT_KIND(e, GetParam().kind);
}

// Ends the connection with a reset instead of a normal close, which the client must report as a
// different kind of error.
ScriptedReply Reset(std::string bytes)
{
    ScriptedReply r{std::move(bytes)};
    r.reset = true;
    return r;
}

using K = HttpError::Kind;

// The status line rows vary the code: four digits, two digits, a letter inside, or none. Two rows
// stop inside the status line or a header. ShortContentLength and ResetMidBody both deliver less
// than they promise, 3 bytes of 10 and 7 of 100, but the first ends with a close and gives
// Malformed, the second with a reset and gives Other.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientMalformed,
    testing::Values(
        MalformedCase{"Http09Garbage", ScriptedReply{"<html>no status line</html>"}, K::Malformed},
        MalformedCase{"FourDigitCode",
                      ScriptedReply{"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"},
                      K::Malformed},
        MalformedCase{"TwoDigitCode",
                      ScriptedReply{"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok"}, K::Malformed},
        MalformedCase{"LettersInCode",
                      ScriptedReply{"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok"},
                      K::Malformed},
        MalformedCase{"NoCode", ScriptedReply{"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok"},
                      K::Malformed},
        MalformedCase{"TruncatedStatusLine", ScriptedReply{"HTTP/1.1 20"}, K::Malformed},
        MalformedCase{"TruncatedHeader", ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Type: text/ht"},
                      K::Malformed},
        MalformedCase{"ClosedWithoutAnswer", ScriptedReply{""}, K::Malformed},
        MalformedCase{"ShortContentLength",
                      ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
                      K::Malformed},
        MalformedCase{"BrokenChunkSize",
                      ScriptedReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "zz\r\nabc\r\n0\r\n\r\n"},
                      K::Malformed},
        MalformedCase{"ChunkCutShort",
                      ScriptedReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\nab"},
                      K::Malformed},
        MalformedCase{"ResetMidBody",
                      Reset("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"), K::Other}),
    CaseName<MalformedCase>);

} // namespace
