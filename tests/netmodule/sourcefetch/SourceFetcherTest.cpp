// The source fetcher against real servers on loopback: the scripted HTTP server, and openssl's
// own s_server with certificates made at test time (a CA that only the test seam trusts, and an
// expired, a wrong-host and a self-signed certificate), and real local files.
#include "SourceFetcher.h"

#include "ProxyServers.h"
#include "ReservedPort.h"
#include "ScriptedHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs one fetch to its end and gathers the reports by their index in the list, because sources
// may finish in another order. A source that was never reported has no entry, so callers compare
// the size before they use at().
std::map<std::size_t, SourceFetched> FetchAll(const std::vector<std::string>& locations,
                                              const SourceFetchLimits& limits = {},
                                              const std::atomic<bool>* cancel = nullptr)
{
    std::map<std::size_t, SourceFetched> done;
    FetchSources(locations, limits, cancel, [&](SourceFetched&& fetched) {
        // Has to come before the store: a second report for the same index would otherwise
        // overwrite the first unnoticed.
        EXPECT_EQ(done.count(fetched.index), 0u) << "reported twice: " << fetched.index;
        done[fetched.index] = std::move(fetched);
    });
    return done;
}

// Keeps the cases that run into a timeout short: a server that never answers costs a test about
// 1.5 seconds at most for each transfer.
SourceFetchLimits ShortLimits()
{
    SourceFetchLimits limits;
    limits.connectTimeout = 1000ms;
    limits.totalTimeout = 1500ms;
    return limits;
}

// Owns a fresh folder under /tmp and deletes it with all its contents when it goes out of scope,
// so the paths it hands out are good only while the object lives.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/quillbox-sources.XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path Write(const std::string& name, std::string_view bytes) const
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a fetch can open it. Taking the bytes as a string_view keeps embedded
        // zero bytes, which the UTF-16 file needs.
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return path_ / name;
    }

private:
    fs::path path_;
};

TEST(SourceFetcher, WebSourcesComeBackDecodedAtMostEightAtOnce)
{
    ScriptedHttpServer server;
    std::vector<std::string> locations;
    for (int i = 0; i < 10; ++i) {
        // The 300 ms delay holds each reply back long enough for the connections to overlap; with
        // instant answers the peak of eight might never be reached. The bytes C4 E3 are the
        // character 你 in GBK, which the charset in the header announces.
        server.Enqueue(
            ScriptedReply{HttpReply(200, "OK", "\xc4\xe3 1.2.3." + std::to_string(i) + ":80",
                                    "Content-Type: text/plain; charset=gbk\r\n"),
                          300ms});
        locations.push_back(server.Url("/list" + std::to_string(i) + ".txt"));
    }
    const auto done = FetchAll(locations);
    ASSERT_EQ(done.size(), 10u);
    // The server answers in the order the connections came, which need not be the list's.
    std::set<std::u16string> texts;
    // Only the failure is checked per index. The texts go into a set, since source 3 may well have
    // received the reply numbered 5; the loop below then asks that each of the ten texts arrived.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(done.at(i).failure, "");
        texts.insert(done.at(i).text);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(texts.count(u"你 1.2.3." + std::u16string(1, u'0' + i) + u":80"), 1u);
    // Ten sources under the default limits: eight wait together and the other two have to follow
    // later.
    EXPECT_EQ(server.MaxAwaitingReply(), 8u);
    EXPECT_NE(server.Requests().front().find("GET /list"), std::string::npos);
}

TEST(SourceFetcher, EachFailureHasItsReasonAndCostsOnlyItsSource)
{
    ScriptedHttpServer server;
    RefusingPort refusing;
    SilentPort silent;
    const std::string big(2000, '1');
    // Answered in the order the transfers connect: one at a time keeps the script in order.
    server.Enqueue(HttpReply(404, "Not Found", "gone"));
    // 2000 bytes against the limit of 1000 set below.
    server.Enqueue(HttpReply(200, "OK", big));
    // This source takes two replies from the script, the redirect and then the list served at its
    // target.
    server.Enqueue(HttpReply(302, "Found", "", "Location: " + server.Url("/final") + "\r\n"));
    server.Enqueue(HttpReply(200, "OK", "1.1.1.1:1"));
    // A redirect to a scheme that is not supported fails like an address given that way, and no
    // further connection is made, so it uses up one reply.
    server.Enqueue(HttpReply(302, "Found", "", "Location: ftp://127.0.0.1/list\r\n"));
    // The loop has to end after exactly these six answers, the first one and five followed
    // redirects. With fewer, /junk would be given a leftover 302; with more, the loop would
    // swallow the reply meant for /junk.
    for (int i = 0; i < 6; ++i)
        server.Enqueue(HttpReply(302, "Found", "", "Location: " + server.Url("/again") + "\r\n"));
    // The explicit length is needed because the first byte is zero: built from the bare literal,
    // the string would be empty.
    server.Enqueue(HttpReply(200, "OK", std::string("\x00\xff\x13\x80junk", 8)));
    SourceFetchLimits limits = ShortLimits();
    limits.maxParallel = 1;
    limits.maxBytes = 1000;
    // The first six take their replies from the script in this order. The last three never reach
    // the scripted server: one port refuses, one stays silent, and the gopher address is turned
    // down for its scheme.
    const std::vector<std::string> locations = {
        server.Url("/missing"),
        server.Url("/big"),
        server.Url("/moved"),
        server.Url("/to-ftp"),
        server.Url("/loop"),
        server.Url("/junk"),
        "http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/",
        "gopher://127.0.0.1/",
    };
    const auto done = FetchAll(locations, limits);
    ASSERT_EQ(done.size(), locations.size());
    // Runs parallel to the locations; an empty entry means success, here for the followed redirect
    // and for the junk.
    const std::vector<std::string> failures = {"HTTP 404",     "内容过大",   "",
                                               "不支持的地址", "重定向过多", "",
                                               "连接被拒绝",   "超时",       "不支持的地址"};
    for (std::size_t i = 0; i < locations.size(); ++i)
        EXPECT_EQ(done.at(i).failure, failures[i]) << locations[i];
    EXPECT_EQ(done.at(2).text, u"1.1.1.1:1"); // after the redirect
    EXPECT_EQ(done.at(5).text.size(), 8u);    // junk is text too: the reader finds nothing in it
}

TEST(SourceFetcher, LocalFilesAreReadAndDecodedWithTheSameLimit)
{
    TempFolder folder;
    const fs::path plain = folder.Write("list with space.txt", "1.2.3.4:80\n");
    // A local file has no Content-Type header, so the encoding has to come from the meta tag
    // inside the page.
    const fs::path gbk = folder.Write(
        "gbk.html", "<html><head><meta charset=\"gbk\"></head><body>\xc4\xe3</body></html>");
    // FF FE is the byte-order mark of little-endian UTF-16, followed by "1" and ":" in two bytes
    // each. The length 6 keeps the zero bytes, and the expected text has no trace of the mark.
    const fs::path utf16 = folder.Write("utf16.txt", std::string("\xff\xfe\x31\x00\x3a\x00", 6));
    const fs::path big = folder.Write("big.txt", std::string(2000, '1'));
    fs::create_directory(folder.path() / "folder");
    SourceFetchLimits limits;
    limits.maxBytes = 1000;
    // The second entry names the same file as the first, as a file URL whose %20 must be turned
    // back into spaces. The last one uses a regular file as if it were a folder, which has to give
    // a different reason from a file that is merely missing.
    const std::vector<std::string> locations = {
        plain.string(),
        "file://" + folder.path().string() + "/list%20with%20space.txt",
        gbk.string(),
        utf16.string(),
        big.string(),
        (folder.path() / "missing.txt").string(),
        (folder.path() / "folder").string(),
        (plain / "below-a-file").string(),
    };
    const auto done = FetchAll(locations, limits);
    ASSERT_EQ(done.size(), locations.size());
    EXPECT_EQ(done.at(0).text, u"1.2.3.4:80\n");
    EXPECT_EQ(done.at(1).text, u"1.2.3.4:80\n");
    EXPECT_NE(done.at(2).text.find(u"<body>你</body>"), std::u16string::npos);
    EXPECT_EQ(done.at(3).text, u"1:");
    // Same order as the locations: four files that are read, then one reason each for too large,
    // missing, a folder, and a path that cannot be opened.
    const std::vector<std::string> failures = {
        "", "", "", "", "文件过大", "文件不存在", "不是文件", "无法读取文件"};
    for (std::size_t i = 0; i < locations.size(); ++i)
        EXPECT_EQ(done.at(i).failure, failures[i]) << locations[i];
}

TEST(SourceFetcher, CancelEndsTheFetchSoon)
{
    SilentPort silent;
    // Twelve is more than the eight that run at once by default, so when the flag goes up some
    // sources are in transfer and others have not started yet. Neither kind may be reported.
    std::vector<std::string> locations(12,
                                       "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    std::atomic<bool> cancel = false;
    std::thread raise([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto done = FetchAll(locations, {}, &cancel);
    // Needed before the thread object goes out of scope, since destroying a thread that is still
    // joinable ends the program.
    raise.join();
    // The flag goes up after about 300 ms, which leaves the fetch roughly one second to notice it
    // and return.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1300ms);
    // A cancelled source is left out altogether; it is not reported as a failure.
    EXPECT_TRUE(done.empty());
}

// A source's alternatives are tried in order until one answers; each one that failed before
// says why, and a source whose alternatives all fail gives every reason.
TEST(SourceFetcher, AlternativesAreTriedInOrderUntilOneAnswers)
{
    ScriptedHttpServer server;
    RefusingPort refusing;
    TempFolder folder;
    const std::string file = folder.Write("list.txt", "198.51.100.7:3128\n").string();
    const std::string missing = (folder.path() / "missing.txt").string();
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/list";
    // One transfer at a time keeps the script in order.
    server.Enqueue(HttpReply(200, "OK", "1.1.1.1:1"));
    // The second reply goes to /missing. The refused address never reaches this server, so /mirror
    // has already taken the first one.
    server.Enqueue(HttpReply(404, "Not Found", "gone"));
    SourceFetchLimits limits = ShortLimits();
    limits.maxParallel = 1;
    // One source for each course: the first alternative fails and the second answers, both fail,
    // the first answers at once. Web addresses and local files may be mixed within one source.
    const std::vector<SourceAlternatives> sources = {
        {refused, server.Url("/mirror")},
        {server.Url("/missing"), missing},
        {file, server.Url("/never")},
    };
    std::map<std::size_t, SourceFetched> done;
    FetchSources(sources, limits, nullptr, [&](SourceFetched&& fetched) {
        EXPECT_EQ(done.count(fetched.index), 0u) << "reported twice: " << fetched.index;
        done[fetched.index] = std::move(fetched);
    });
    ASSERT_EQ(done.size(), sources.size());

    EXPECT_EQ(done.at(0).failure, "");
    // The position of the alternative that gave the text, counted from 0, so 1 is the mirror. The
    // failures hold one reason for each alternative tried before it.
    EXPECT_EQ(done.at(0).answered, 1u);
    EXPECT_EQ(done.at(0).failures, std::vector<std::string>{"连接被拒绝"});
    EXPECT_EQ(done.at(0).text, u"1.1.1.1:1");

    // When every alternative fails, the single reason is that of the last one tried, while the
    // list keeps them all in the order tried.
    EXPECT_EQ(done.at(1).failure, "文件不存在");
    EXPECT_EQ(done.at(1).failures, (std::vector<std::string>{"HTTP 404", "文件不存在"}));
    EXPECT_TRUE(done.at(1).text.empty());

    EXPECT_EQ(done.at(2).failure, "");
    EXPECT_EQ(done.at(2).answered, 0u);
    EXPECT_TRUE(done.at(2).failures.empty());
    EXPECT_EQ(done.at(2).text, u"198.51.100.7:3128\n");

    // The mirror after a source that answered is never asked.
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_NE(server.Requests()[0].find("GET /mirror "), std::string::npos);
    EXPECT_NE(server.Requests()[1].find("GET /missing "), std::string::npos);
}

// ---- Conditional requests ----

constexpr const char* kDate = "Wed, 21 Oct 2015 07:28:00 GMT";
// Differs from kDate, so that a date taken from an answer can be told from the one the request
// carried.
constexpr const char* kLaterDate = "Thu, 22 Oct 2015 08:00:00 GMT";

bool Holds(const std::string& request, std::string_view part)
{
    return request.find(part) != std::string::npos;
}

// The validators a source is asked with go out byte for byte (a value that could add lines never
// does), and those of the answer that came come back: the final answer's own, or for a 304 the
// request's where it left them out. A 304 counts only when a validator went out.
TEST(SourceFetcher, ValidatorsAskForANewerListAndComeBackFromTheAnswer)
{
    ScriptedHttpServer server;
    const std::string notModified = HttpReply(304, "Not Modified", "");
    const std::string changed =
        HttpReply(200, "OK", "1.1.1.1:1",
                  "ETag: \"v2\"\r\nLast-Modified: " + std::string(kLaterDate) + "\r\n");
    // What a source is asked with; an empty string means that there is no such validator.
    struct Validators
    {
        std::string etag, lastModified;
    };
    // The fields of a report that depend on the validators, compared one by one for each case.
    struct Outcome
    {
        std::string failure;
        bool notModified;
        std::string etag, lastModified;
        std::u16string text;
    };
    struct Case
    {
        const char* what;
        Validators asked;
        std::vector<std::string> replies; // one per connection, in order
        std::vector<std::string> sent;    // lines each of its requests carried
        Outcome expected;
    };
    // The line ends on both sides are part of the text searched for, so a match means a complete
    // header line with exactly this value.
    const std::string ifNoneMatch = "\r\nIf-None-Match: \"v1\"\r\n";
    const std::string ifModifiedSince = "\r\nIf-Modified-Since: " + std::string(kDate) + "\r\n";
    // In the bare 304 case both values come back from the request, as the answer had none. In the
    // lower-case case the padding goes but the quotes stay, giving "v3" in quotes. In the redirect
    // case both connections must carry If-None-Match, while the ETag of the 302 is ignored. In the
    // LF case the dropped ETag must not come back either, although the 304 counts thanks to the
    // date.
    const std::vector<Case> cases = {
        {"none asked, both answered",
         {"", ""},
         {changed},
         {},
         {"", false, "\"v2\"", kLaterDate, u"1.1.1.1:1"}},
        {"both asked, a bare 304 keeps them",
         {"\"v1\"", kDate},
         {notModified},
         {ifNoneMatch, ifModifiedSince},
         {"", true, "\"v1\"", kDate, u""}},
        {"a 304's own ETag, in lower case and padded",
         {"\"v1\"", ""},
         {HttpReply(304, "Not Modified", "", "etag:  \"v3\" \r\n")},
         {ifNoneMatch},
         {"", true, "\"v3\"", "", u""}},
        {"a 200 without validators leaves none",
         {"", kDate},
         {HttpReply(200, "OK", "2.2.2.2:2")},
         {ifModifiedSince},
         {"", false, "", "", u"2.2.2.2:2"}},
        {"only the final answer of a redirect counts",
         {"\"v1\"", ""},
         {HttpReply(302, "Found", "", "ETag: \"moved\"\r\nLocation: " + server.Url("/final")),
          HttpReply(200, "OK", "3.3.3.3:3", "Last-Modified: " + std::string(kLaterDate))},
         {ifNoneMatch},
         {"", false, "", kLaterDate, u"3.3.3.3:3"}},
        {"a CR LF value is not sent, and a 304 without validators fails",
         {"\"v1\"\r\nX-Injected: 1", ""},
         {notModified},
         {},
         {"HTTP 304", false, "", "", u""}},
        {"a LF value is dropped, the other still asks",
         {"\"v1\"\nX-Injected: 1", kDate},
         {notModified},
         {ifModifiedSince},
         {"", true, "", kDate, u""}},
        {"a 304 asked for nothing fails",
         {"", ""},
         {notModified},
         {},
         {"HTTP 304", false, "", "", u""}},
    };
    std::vector<SourceToFetch> sources;
    // Queues the replies in the order of the cases, and source i belongs to case i. This only
    // works with one transfer at a time, since the server hands out replies by connection and does
    // not look at the path.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const std::string& reply : cases[i].replies)
            server.Enqueue(reply);
        sources.push_back({{server.Url("/list" + std::to_string(i))},
                           cases[i].asked.etag,
                           cases[i].asked.lastModified});
    }
    SourceFetchLimits limits = ShortLimits();
    limits.maxParallel = 1; // one transfer at a time keeps the script in order
    std::map<std::size_t, SourceFetched> done;
    FetchSources(sources, limits, nullptr,
                 [&](SourceFetched&& fetched) { done[fetched.index] = std::move(fetched); });
    server.Stop();
    ASSERT_EQ(done.size(), cases.size());
    const std::vector<std::string> requests = server.Requests();
    // Runs over all connections, not over the cases, because a case may use more than one: the
    // first four take requests 0 to 3, the redirect takes 4 and 5, and the last three take 6 to 8.
    std::size_t connection = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const SourceFetched& got = done.at(i);
        EXPECT_EQ(got.failure, c.expected.failure);
        EXPECT_EQ(got.notModified, c.expected.notModified);
        EXPECT_EQ(got.etag, c.expected.etag);
        EXPECT_EQ(got.lastModified, c.expected.lastModified);
        EXPECT_EQ(got.text, c.expected.text);
        for (std::size_t r = 0; r < c.replies.size(); ++r, ++connection) {
            // Stops the test before an index past the end when fewer requests arrived than were
            // scripted.
            ASSERT_LT(connection, requests.size());
            const std::string& request = requests[connection];
            for (const std::string& line : c.sent)
                EXPECT_TRUE(Holds(request, line)) << request;
            // Nothing else of the kind: no validator that was not meant, no injected line.
            for (const char* name : {"If-None-Match", "If-Modified-Since", "X-Injected"}) {
                // A name is expected exactly when one of the case's own lines contains it. No case
                // lists X-Injected, so that name must be missing from every request.
                const bool meant =
                    std::any_of(c.sent.begin(), c.sent.end(),
                                [&](const std::string& line) { return Holds(line, name); });
                EXPECT_EQ(Holds(request, name), meant) << name << " in\n" << request;
            }
        }
    }
    // Nine replies were scripted, so nine requests must have come; a larger number would mean an
    // extra connection, such as a retry.
    EXPECT_EQ(connection, requests.size());
}

// The validators belong to the source: its mirror is asked with them too and its 304 speaks for
// the source, with that answer's validators. A file has none and ignores them.
TEST(SourceFetcher, AMirrorAnswersForTheSourceAndFilesIgnoreValidators)
{
    ScriptedHttpServer server;
    TempFolder folder;
    const std::string file = folder.Write("list.txt", "198.51.100.7:3128\n").string();
    // The ETag of this failed answer must not end up in the report, which takes its validators
    // from the alternative that answered.
    server.Enqueue(HttpReply(404, "Not Found", "gone", "ETag: \"missing\"\r\n"));
    // Carries an ETag but no date, so the report mixes the two origins: the ETag of this answer
    // and the date the request was sent with.
    server.Enqueue(HttpReply(304, "Not Modified", "", "ETag: \"mirror\"\r\n"));
    SourceFetchLimits limits = ShortLimits();
    limits.maxParallel = 1;
    // Both sources carry the same validators; only the first can make use of them.
    const std::vector<SourceToFetch> sources = {
        {{server.Url("/gone"), server.Url("/mirror")}, "\"v1\"", kDate},
        {{file}, "\"v1\"", kDate},
    };
    std::map<std::size_t, SourceFetched> done;
    FetchSources(sources, limits, nullptr,
                 [&](SourceFetched&& fetched) { done[fetched.index] = std::move(fetched); });
    server.Stop();
    ASSERT_EQ(done.size(), sources.size());

    EXPECT_EQ(done.at(0).failure, "");
    EXPECT_TRUE(done.at(0).notModified);
    EXPECT_EQ(done.at(0).answered, 1u);
    EXPECT_EQ(done.at(0).failures, std::vector<std::string>{"HTTP 404"});
    EXPECT_EQ(done.at(0).etag, "\"mirror\"");
    EXPECT_EQ(done.at(0).lastModified, kDate);
    // One request each for the source and its mirror. The file causes none, and both requests have
    // to carry the two validators unchanged.
    ASSERT_EQ(server.Requests().size(), 2u);
    for (const std::string& request : server.Requests()) {
        EXPECT_TRUE(Holds(request, "\r\nIf-None-Match: \"v1\"\r\n")) << request;
        EXPECT_TRUE(Holds(request, "\r\nIf-Modified-Since: " + std::string(kDate) + "\r\n"))
            << request;
    }

    // The file is read in full in spite of its validators: it is not reported as unmodified, and
    // the values it was given do not come back.
    EXPECT_EQ(done.at(1).failure, "");
    EXPECT_FALSE(done.at(1).notModified);
    EXPECT_EQ(done.at(1).text, u"198.51.100.7:3128\n");
    EXPECT_EQ(done.at(1).etag, "");
    EXPECT_EQ(done.at(1).lastModified, "");
}

// ---- HTTPS through openssl s_server ----

bool Listens(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A completed TCP connection is enough to show that the server is listening. No TLS handshake
    // is tried, and the probe is closed at once.
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// openssl s_server serving the files of a folder (-WWW) with one certificate.
class TlsSite
{
public:
    // Starts the server as a child process and returns when its port accepts connections. The port
    // number is read from the reservation before the fork, so parent and child agree on it.
    TlsSite(const fs::path& certs, const std::string& name, const fs::path& files)
        : port_(reservation_.port())
    {
        pid_ = ::fork();
        // The child must never run on into the test code: it either becomes openssl or leaves
        // through _exit, which skips the exit handlers and the buffered output inherited from the
        // test program. Its own process group keeps signals meant for the test's group, such as
        // Ctrl-C in a terminal, away from it.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // With -WWW, s_server looks up requested paths relative to its working directory, so
            // the child has to move into the folder first.
            if (::chdir(files.c_str()) != 0)
                ::_exit(127);
            // These strings are named variables because execlp receives pointers into them, which
            // have to stay valid until the call.
            const std::string accept = "127.0.0.1:" + std::to_string(port_);
            const std::string cert = (certs / (name + ".pem")).string();
            const std::string key = (certs / (name + ".key")).string();
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
                     cert.c_str(), "-key", key.c_str(), "-WWW", nullptr);
            ::_exit(127);
        }
        // Waits in steps of 25 ms, at most 200 of them, so about five seconds. Running out of
        // tries is not reported here; it shows up as a failed fetch in the test.
        for (int i = 0; i < 200 && !Listens(port_); ++i)
            std::this_thread::sleep_for(25ms);
    }
    // Waiting for the child reaps it and makes sure it is gone before the members are destroyed,
    // so the reservation outlives the process that uses its port.
    ~TlsSite()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Must stay declared before port_: members are initialised in the order of their declaration,
    // and port_ is read from this one.
    ReservedPort reservation_; // s_server binds the port itself
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// The certificates are made once for the whole suite and shared through a static pointer, while
// each test gets a new folder for the files that its sites serve.
class HttpsSources : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certs_ = new TempFolder;
        // The script's path is a string literal supplied by a macro and joined with its neighbours
        // at compile time. The single quotes keep the shell from splitting either path at a space.
        const std::string command =
            "bash '" QUILLBOX_MAKE_TEST_CERTS "' '" + certs_->path().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        // Deleting the object also removes the generated keys and certificates from the disk.
        delete certs_;
        certs_ = nullptr;
    }
    static fs::path Certs() { return certs_->path(); }
    // The short limits plus the generated CA. Without this setting even the good site is refused,
    // as the end of the test below shows.
    static SourceFetchLimits TrustingTheTestCa()
    {
        SourceFetchLimits limits = ShortLimits();
        limits.caFileForTesting = (certs_->path() / "ca.pem").string();
        return limits;
    }
    TempFolder files;

private:
    static TempFolder* certs_;
};

TempFolder* HttpsSources::certs_ = nullptr;

TEST_F(HttpsSources, AVerifiedSiteWorksAndEveryBadCertificateFails)
{
    files.Write("list.txt", "socks5://1.2.3.4:1080\n");
    // All four sites serve the same file from the same folder, so only the certificate can make
    // their results differ.
    const TlsSite good(Certs(), "good", files.path());
    const TlsSite expired(Certs(), "expired", files.path());
    const TlsSite wrongHost(Certs(), "wronghost", files.path());
    const TlsSite untrusted(Certs(), "untrusted", files.path());
    const std::vector<std::string> locations = {good.Url("/list.txt"), expired.Url("/list.txt"),
                                                wrongHost.Url("/list.txt"),
                                                untrusted.Url("/list.txt")};
    // The four transfers may run side by side, so the results are matched to the sites by index.
    const auto done = FetchAll(locations, TrustingTheTestCa());
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done.at(0).failure, "");
    EXPECT_EQ(done.at(0).text, u"socks5://1.2.3.4:1080\n");
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(done.at(i).failure, "证书无效") << locations[i];

    // The product's own trust: the system's store, which knows nothing of the test CA.
    const auto system = FetchAll({good.Url("/list.txt")}, ShortLimits());
    // The site that worked before is refused once the test CA is left out, so its success above
    // did rest on that CA.
    EXPECT_EQ(system.at(0).failure, "证书无效");
}

} // namespace
