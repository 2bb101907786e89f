/*
 * Downloads web sources and reads local ones, trying a source's locations in order until one
 * answers, and hands the outcomes to a callback on the calling thread. A web location becomes an
 * easy handle paired with a Transfer: one multi handle drives the downloads, the libcurl callbacks
 * fill the Transfer, and Finish turns it into a SourceFetched. A local file is read on the spot
 * instead. On both paths DecodeSourceText makes the text, and a failure is noted before the source
 * moves on to its next location. The easy handles point into their Transfers, so a Transfer must
 * outlive its handle.
 */
#include "SourceFetcher.h"

#include "Charset.h"
#include "Locations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMilliseconds = 100; // how often the cancel flag is looked at

// A null flag means the fetch cannot be cancelled. Relaxed order is enough because the flag
// carries no other data with it; it only has to be seen eventually.
bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Compares header names without regard to ASCII case and independently of the locale. Only `name`
// is folded, so the second argument must already be lower case.
bool SameName(std::string_view name, std::string_view lowerCase)
{
    if (name.size() != lowerCase.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerCase[i])
            return false;
    }
    return true;
}

// The result is a view into the same buffer, valid only as long as that is. A text of blanks alone
// becomes empty, which Sendable then rejects.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A validator that can go into a request line of its own: a CR or LF would let it add headers,
// and a NUL would cut it short.
bool Sendable(std::string_view validator)
{
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
    return !validator.empty() &&
           validator.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads a local source with the same size limit as a download.
SourceFetched ReadFile(std::size_t index, const std::filesystem::path& path, std::size_t maxBytes)
{
    const Clock::time_point started = Clock::now();
    SourceFetched done;
    done.index = index;
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer. Such a path opens and is
    // then turned away by the S_ISREG test below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info
    {
    };
    if (fd < 0) {
        done.failure = errno == ENOENT ? "文件不存在" : "无法读取文件";
    } else if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        done.failure = "不是文件";
    } else {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                done.failure = "无法读取文件";
                break;
            }
            if (got == 0)
                break;
            // Tested before appending, so `bytes` never grows past the limit. With maxBytes
            // 100000, a first read of 65536 fits and a second of 34464 just reaches the limit and
            // is kept; one byte more fails the file.
            if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
                done.failure = "文件过大";
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        // A file that broke off half way gives no text, only its failure.
        if (done.failure.empty())
            done.text = DecodeSourceText(bytes, {}, true);
    }
    if (fd >= 0)
        ::close(fd);
    done.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return done;
}

struct HeaderListCleanup
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one download. libcurl holds its address as the user pointer of both callbacks and
// as CURLOPT_PRIVATE, so the object must not move while its handle exists; that is why it is kept
// behind a unique_ptr.
struct Transfer
{
    std::size_t index = 0;
    std::size_t maxBytes = 0;
    // Set by Collect when it stops the transfer, so that FailureText can tell this from other
    // write errors.
    bool tooLarge = false;
    std::string body;
    Clock::time_point started;
    // The validators sent (empty: not sent) and the lines that carry them, which libcurl reads
    // until the transfer ends.
    std::string sentEtag;
    std::string sentLastModified;
    std::unique_ptr<curl_slist, HeaderListCleanup> headers;
    // The validators of the latest response's head: a redirect's or a 1xx's are dropped when
    // the next response begins.
    std::string etag;
    std::string lastModified;
    // True from a status line to the empty line that ends its head; TakeHeader takes validators
    // only in between.
    bool inHead = false;
};

// libcurl's write callback. The bytes arrive already decompressed, so the limit holds for the
// unpacked size, whatever length the server announced.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->maxBytes) {
        transfer->tooLarge = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl's header callback, called once per header line of every response in a redirect chain. It
// keeps only the validators of the last one: after a 301 with an ETag and a 200 without, `etag` is
// empty.
std::size_t TakeHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    // The line arrives with its line ending; once that is stripped, the line closing a head is
    // empty.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (StartsWith(line, "HTTP/")) {
        transfer->etag.clear();
        transfer->lastModified.clear();
        transfer->inHead = true;
    } else if (line.empty()) {
        transfer->inHead = false; // what follows the head (trailers) is not the answer's head
    } else if (const std::size_t colon = line.find(':');
               transfer->inHead && colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trimmed(line.substr(colon + 1));
        // A repeated header replaces the earlier value, and an unsendable one clears it, so that
        // what is stored can be sent back in a later request.
        if (SameName(name, "etag"))
            transfer->etag = Sendable(value) ? value : std::string_view();
        else if (SameName(name, "last-modified"))
            transfer->lastModified = Sendable(value) ? value : std::string_view();
    }
    // The full count goes back even for ignored lines; any other number would make libcurl abort
    // the transfer.
    return bytes;
}

// Appends a copy of the line to the transfer's header list. False means out of memory.
bool AddHeader(Transfer& transfer, const std::string& line)
{
    curl_slist* const longer = curl_slist_append(transfer.headers.get(), line.c_str());
    if (longer == nullptr)
        return false; // the list is as it was
    // Only the first append creates a head to own. Later ones return the same pointer, and
    // resetting to it would free the list still in use.
    if (!transfer.headers)
        transfer.headers.reset(longer); // a list that was there keeps its head
    return true;
}

// Why a download failed, in the words the sources dialog shows.
std::string FailureText(CURLcode result, const Transfer& transfer, long status)
{
    // Comes first because Collect's abort reaches here as CURLE_WRITE_ERROR, which the default
    // case would call a network error.
    if (transfer.tooLarge)
        return "内容过大";
    switch (result) {
    // The transfer itself went through but its status did not count, for example "HTTP 404", or
    // "HTTP 304" when no validator was sent.
    case CURLE_OK:
        return "HTTP " + std::to_string(status);
    case CURLE_COULDNT_RESOLVE_HOST:
        return "无法解析";
    case CURLE_COULDNT_CONNECT:
        return "连接被拒绝";
    case CURLE_OPERATION_TIMEDOUT:
        return "超时";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return "证书无效";
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS 握手失败";
    case CURLE_TOO_MANY_REDIRECTS:
        return "重定向过多";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "不支持的地址";
    case CURLE_FILESIZE_EXCEEDED:
        return "内容过大";
    default:
        return "网络错误";
    }
}

struct EasyCleanup
{
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup
{
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// Builds the handle for one location, or returns null. `ok` stays false after the first failure
// and skips the remaining calls, so no download starts with a limit or the certificate check left
// unset.
Easy NewTransfer(const std::string& url, const SourceToFetch& source,
                 const SourceFetchLimits& limits, Transfer& transfer)
{
    Easy easy(curl_easy_init());
    if (!easy)
        return easy;
    CURL* h = easy.get();
    bool ok = true;
    // The sent validator is remembered because Finish accepts a 304 only if one went out, and
    // fills in from it what the 304 omits.
    if (Sendable(source.etag)) {
        ok = ok && AddHeader(transfer, "If-None-Match: " + source.etag);
        transfer.sentEtag = source.etag;
    }
    if (Sendable(source.lastModified)) {
        ok = ok && AddHeader(transfer, "If-Modified-Since: " + source.lastModified);
        transfer.sentLastModified = source.lastModified;
    }
    // libcurl does not copy this list, hence its place in the Transfer. The URL string below is
    // copied.
    if (transfer.headers)
        ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer.headers.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // Restricts both the address itself and redirect targets, since libcurl may be built with
    // other protocols as well.
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(limits.connectTimeout.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(limits.totalTimeout.count())) == CURLE_OK;
    // Always verified: a list is only worth what its origin is.
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!limits.caFileForTesting.empty()) {
        ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, limits.caFileForTesting.c_str()) == CURLE_OK;
        // Without this the default certificate directory could still be trusted beside the given
        // file.
        ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK; // direct, as the list pages
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillbox/1.0") == CURLE_OK;
    // Refuses early when the server announces too large a body; Collect covers bodies of
    // unannounced or unpacked size.
    ok = ok && curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(limits.maxBytes)) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, TakeHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PRIVATE, &transfer) == CURLE_OK;
    if (!ok)
        easy.reset();
    return easy;
}

// Turns an ended transfer into a result. It moves strings out of the Transfer, so it may run only
// once for each, and while the easy handle still exists, because the content type points into that
// handle.
SourceFetched Finish(CURL* easy, CURLcode result, Transfer& transfer)
{
    SourceFetched done;
    done.index = transfer.index;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const bool validated = !transfer.sentEtag.empty() || !transfer.sentLastModified.empty();
    // Both tests are needed: libcurl reports CURLE_OK for a 404 too, as CURLOPT_FAILONERROR is not
    // set.
    if (result == CURLE_OK && status >= 200 && status < 300) {
        const char* contentType = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
        done.text =
            DecodeSourceText(transfer.body, contentType != nullptr ? contentType : "", false);
        done.etag = std::move(transfer.etag);
        done.lastModified = std::move(transfer.lastModified);
    } else if (result == CURLE_OK && status == 304 && validated) {
        // Unchanged: what the 304 left out still holds from the answer the validators came with.
        done.notModified = true;
        done.etag = transfer.etag.empty() ? transfer.sentEtag : transfer.etag;
        done.lastModified =
            transfer.lastModified.empty() ? transfer.sentLastModified : transfer.lastModified;
    } else {
        done.failure = FailureText(result, transfer, status);
    }
    std::string().swap(transfer.body);
    done.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.started);
    return done;
}

} // namespace

void FetchSources(const std::vector<SourceToFetch>& sources, const SourceFetchLimits& limits,
                  const std::atomic<bool>* cancel,
                  const std::function<void(SourceFetched&&)>& onDone)
{
    // Declared before the easy handles and therefore destroyed after them. If it is null, web
    // locations fail in startAlternative while files are still read.
    const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    std::deque<std::size_t> waiting;
    for (std::size_t i = 0; i < sources.size(); ++i)
        waiting.push_back(i);
    // Transfers live here until they end; the easy handles point into them.
    std::vector<std::unique_ptr<Transfer>> transfers(sources.size());
    // Declared after `transfers`, so the handles are destroyed before the Transfers they point
    // into.
    std::vector<Easy> easies(sources.size());
    // Each source's alternative being tried, the reasons of those that failed, and its start.
    std::vector<std::size_t> alternative(sources.size(), 0);
    std::vector<std::vector<std::string>> failures(sources.size());
    std::vector<Clock::time_point> begun(sources.size());
    std::size_t running = 0;
    // At least one, as with zero startNext would never start anything and no source would be
    // reported.
    const std::size_t parallel = limits.maxParallel > 0 ? limits.maxParallel : 1;

    // The one way to onDone. If the third location answers after two failures, `answered` is 2 and
    // `failures` holds two reasons. The time replaces that of the single attempt with the time
    // since the source began.
    auto report = [&](std::size_t index, SourceFetched done) {
        done.index = index;
        done.answered = alternative[index];
        done.failures = std::move(failures[index]);
        done.took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun[index]);
        onDone(std::move(done));
    };
    // Starts the source's current alternative, or the next ones while they fail at once (a
    // file, an address libcurl refuses); reports the source when one was read or none is left.
    auto startAlternative = [&](std::size_t index) {
        const SourceAlternatives& locations = sources[index].locations;
        for (; alternative[index] < locations.size(); ++alternative[index]) {
            const std::string& location = locations[alternative[index]];
            // A file is read to its end right here and takes no place in `running`.
            if (const std::optional<std::filesystem::path> file =
                    userconfig::LocalFileOf(location)) {
                SourceFetched read = ReadFile(index, *file, limits.maxBytes);
                if (read.failure.empty()) {
                    report(index, std::move(read));
                    return;
                }
                failures[index].push_back(std::move(read.failure));
                continue;
            }
            auto transfer = std::make_unique<Transfer>();
            transfer->index = index;
            transfer->maxBytes = limits.maxBytes;
            transfer->started = Clock::now();
            Easy easy = NewTransfer(location, sources[index], limits, *transfer);
            // Declared after `transfer`, the refused handle is also destroyed before it when the
            // loop goes on.
            if (!multi || !easy || curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
                failures[index].push_back("不支持的地址");
                continue;
            }
            // Moving the unique_ptr leaves the Transfer at its address, so the pointers libcurl
            // holds stay valid.
            transfers[index] = std::move(transfer);
            easies[index] = std::move(easy);
            ++running;
            return;
        }
        // Also guarantees that back() below has an element to read.
        if (failures[index].empty())
            failures[index].push_back("不支持的地址"); // a source without a location
        SourceFetched failed;
        failed.failure = failures[index].back();
        report(index, std::move(failed));
    };
    // Fills the free places in the order of the list. A source settled at once, such as a file,
    // leaves `running` as it was, so the loop goes straight on to the next.
    auto startNext = [&] {
        while (running < parallel && !waiting.empty() && !Cancelled(cancel)) {
            const std::size_t index = waiting.front();
            waiting.pop_front();
            begun[index] = Clock::now();
            startAlternative(index);
        }
    };

    startNext();
    while (running > 0 && !Cancelled(cancel)) {
        int stillRunning = 0;
        if (curl_multi_perform(multi.get(), &stillRunning) != CURLM_OK)
            break;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // Handle and result are copied out now, because the message does not survive
            // curl_multi_remove_handle.
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
            SourceFetched done = Finish(easy, result, *transfer);
            curl_multi_remove_handle(multi.get(), easy);
            // Read before the Transfer is destroyed below; the handle goes first, since it points
            // into it.
            const std::size_t index = transfer->index;
            easies[index].reset();
            transfers[index].reset();
            --running;
            // A success that has already arrived is reported even after a cancel. A failure is
            // then dropped, and no further location is tried.
            if (done.failure.empty()) {
                report(index, std::move(done));
            } else if (!Cancelled(cancel)) {
                // The next alternative takes this one's place at once.
                failures[index].push_back(std::move(done.failure));
                // The finished download has already left `running`, so starting another here
                // cannot exceed `parallel`.
                ++alternative[index];
                startAlternative(index);
            }
        }
        startNext();
        // Sleeps until a socket has something to do, at most 100 ms, so that the loop condition
        // sees a cancel soon. With nothing running there is nothing to wait for.
        if (running > 0 &&
            curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK)
            break;
    }
    // Downloads cut short are still attached; libcurl wants them removed from the multi handle
    // before either is cleaned up.
    for (Easy& easy : easies) {
        if (easy)
            curl_multi_remove_handle(multi.get(), easy.get());
    }
}

// Wraps each source with empty validators, so no conditional header is sent and a 304 counts as a
// failure.
void FetchSources(const std::vector<SourceAlternatives>& sources, const SourceFetchLimits& limits,
                  const std::atomic<bool>* cancel,
                  const std::function<void(SourceFetched&&)>& onDone)
{
    std::vector<SourceToFetch> asked;
    asked.reserve(sources.size());
    for (const SourceAlternatives& locations : sources)
        asked.push_back({locations, {}, {}});
    FetchSources(asked, limits, cancel, onDone);
}

// Each location becomes a source with a single alternative, so one failure settles it. Indexes
// still match the given list.
void FetchSources(const std::vector<std::string>& locations, const SourceFetchLimits& limits,
                  const std::atomic<bool>* cancel,
                  const std::function<void(SourceFetched&&)>& onDone)
{
    std::vector<SourceToFetch> asked;
    asked.reserve(locations.size());
    for (const std::string& location : locations)
        asked.push_back({{location}, {}, {}});
    FetchSources(asked, limits, cancel, onDone);
}

std::u16string DecodeSourceText(std::string_view bytes, std::string_view contentType, bool isFile)
{
    // The mark's own bytes are cut off before decoding, so they do not show up in the text. 65001,
    // 1200 and 1201 are the code pages of UTF-8 and of little and big endian UTF-16.
    if (StartsWith(bytes, "\xEF\xBB\xBF"))
        return charset::Decode(bytes.substr(3), 65001);
    if (StartsWith(bytes, "\xFF\xFE"))
        return charset::Decode(bytes.substr(2), 1200);
    if (StartsWith(bytes, "\xFE\xFF"))
        return charset::Decode(bytes.substr(2), 1201);
    if (!isFile)
        return DecodeBody(bytes, contentType);
    const std::optional<std::string> declared = charset::FromMetaElements(bytes, std::nullopt);
    // An empty result is possible only when a charset is declared that CodePageOf does not know;
    // the last line then falls back to UTF-8, as for a file that declares none.
    const std::optional<unsigned> codePage =
        declared ? charset::CodePageOf(*declared) : std::optional<unsigned>(65001);
    return charset::Decode(bytes, codePage ? codePage : std::optional<unsigned>(65001));
}
