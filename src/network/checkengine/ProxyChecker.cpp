#include "ProxyChecker.h"

#include "CheckFailureOf.h"
#include "RequestHead.h"

#include <algorithm>
#include <atomic>
#include <curl/curl.h>
#include <thread>

namespace {

// curl_global_init is not to be raced; a function-local static runs it once, thread-safely.
bool CurlInitialised()
{
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK;
}

// One transfer slot: an easy handle reused entry after entry, never more than maxConcurrent.
struct Transfer
{
    CURL* easy = nullptr;
    std::size_t index = 0;
    std::string proxyUrl;
    bool headersComplete = false;
};

// Called per header line. The empty line after a final status ends the head: the check has what
// it needs, so the transfer ends here instead of downloading the check page through every proxy.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            transfer->headersComplete = true;
            return 0; // CURLE_WRITE_ERROR, classified by the status already read
        }
    }
    return length;
}

// The body is never wanted (an answer without a head end, e.g. HTTP/1.0 read until close, lands
// here).
std::size_t OnBody(char*, std::size_t, std::size_t, void* user)
{
    static_cast<Transfer*>(user)->headersComplete = true;
    return 0;
}

// Without libcurl handles nothing can be tried: every entry fails, until a stop comes.
void FailEveryEntry(std::size_t count, const std::atomic<bool>& stopRequested,
                    const ProxyChecker::ResultHandler& onResult)
{
    for (std::size_t i = 0; i < count && !stopRequested; ++i)
        onResult(CheckResult{i, CheckFailure::NetworkError, 0, -1});
}

template <typename T> void SetOption(CURL* easy, CURLoption option, T value)
{
    (void)curl_easy_setopt(easy, option, value);
}

std::string CurlProxyUrl(ProxyProtocol protocol, const ProxyEntry& entry)
{
    // SOCKS5 proxies resolve the check host themselves (socks5h), as SOCKS5 users use them, so the
    // user's machine sends no DNS query for it. SOCKS4 gets the address resolved here: SOCKS4a is
    // refused by many SOCKS4 servers, and the check host is the list site, which the program
    // resolves anyway.
    std::string url =
        protocol == ProxyProtocol::Socks5 ? "socks5h" : std::string(SchemeOf(protocol));
    url += "://";
    url += HostPort(entry);
    return url;
}

} // namespace

struct ProxyChecker::Run
{
    CURLM* multi = nullptr;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    std::atomic<std::thread::id> worker{}; // set by the worker thread itself, first thing
    std::thread thread;

    ~Run()
    {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
};

namespace {

struct Worker
{
    const std::string& checkUrl;
    const CheckLimits& limits;
    ProxyProtocol protocol;
    const std::vector<ProxyEntry>& entries;
    const ProxyChecker::ResultHandler& onResult;
    CURLM* multi;
    const std::atomic<bool>& stopRequested;
    curl_slist* headers;

    std::vector<Transfer> slots;
    std::vector<Transfer*> idle;
    std::size_t next = 0;
    std::size_t active = 0;

    void Prepare(Transfer& transfer, std::size_t index)
    {
        CURL* const easy = transfer.easy;
        curl_easy_reset(easy);
        transfer.index = index;
        transfer.headersComplete = false;
        transfer.proxyUrl = CurlProxyUrl(protocol, entries[index]);

        SetOption(easy, CURLOPT_PRIVATE, &transfer);
        SetOption(easy, CURLOPT_URL, checkUrl.c_str());
        SetOption(easy, CURLOPT_PROXY, transfer.proxyUrl.c_str());
        // Every check goes through its proxy, whatever no_proxy in the environment says.
        SetOption(easy, CURLOPT_NOPROXY, "");
        SetOption(easy, CURLOPT_PROTOCOLS_STR, "http");
        SetOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
        SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
        SetOption(easy, CURLOPT_HTTPGET, 1L);
        SetOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        SetOption(easy, CURLOPT_HTTPHEADER, headers);
        // No credentials but the list's own (in the proxy URL): no .netrc, and SOCKS5 offers
        // "no authentication" unless the list names a user.
        SetOption(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        const bool credentials = !entries[index].user.empty() || !entries[index].password.empty();
        SetOption(easy, CURLOPT_SOCKS5_AUTH,
                  static_cast<unsigned long>(credentials ? CURLAUTH_BASIC : CURLAUTH_NONE));
        SetOption(easy, CURLOPT_NOSIGNAL, 1L);
        SetOption(easy, CURLOPT_FORBID_REUSE, 1L);
        SetOption(easy, CURLOPT_FRESH_CONNECT, 1L);
        // Stopping never waits for a proxy host name that is still being looked up.
        SetOption(easy, CURLOPT_QUICK_EXIT, 1L);
        SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(limits.connectTimeout.count()));
        SetOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
        SetOption(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
        SetOption(easy, CURLOPT_HEADERDATA, &transfer);
        SetOption(easy, CURLOPT_WRITEFUNCTION, &OnBody);
        SetOption(easy, CURLOPT_WRITEDATA, &transfer);
    }

    void StartMore()
    {
        while (!idle.empty() && next < entries.size() && !stopRequested) {
            Transfer* transfer = idle.back();
            idle.pop_back();
            Prepare(*transfer, next++);
            if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                CheckResult result;
                result.index = transfer->index;
                result.failure = CheckFailure::NetworkError;
                idle.push_back(transfer);
                onResult(result);
                continue;
            }
            ++active;
        }
    }

    CheckResult Judge(const Transfer& transfer, CURLcode code)
    {
        CURL* const easy = transfer.easy;
        TransferOutcome outcome;
        outcome.code = code;
        outcome.headersComplete = transfer.headersComplete;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
        long proxyCode = CURLPX_OK;
        curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &proxyCode);
        outcome.proxyCode = static_cast<CURLproxycode>(proxyCode);
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.osErrno);

        CheckResult result;
        result.index = transfer.index;
        result.failure = CheckFailureOf(outcome);
        result.targetStatus = outcome.status;
        if (result.Working()) {
            curl_off_t firstByteUs = 0;
            curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);
            result.latencyMs = static_cast<long>(firstByteUs / 1000);
        }
        return result;
    }

    void CollectFinished()
    {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, transfer->easy);
            --active;
            idle.push_back(transfer);
            if (!stopRequested)
                onResult(Judge(*transfer, code));
        }
    }

    // True when every entry was checked, false when a stop ended the check early.
    bool RunAll()
    {
        slots.resize(std::min(std::max<std::size_t>(limits.maxConcurrent, 1), entries.size()));
        for (Transfer& transfer : slots) {
            transfer.easy = curl_easy_init();
            if (transfer.easy == nullptr)
                continue;
            idle.push_back(&transfer);
        }
        if (idle.empty())
            FailEveryEntry(entries.size(), stopRequested, onResult);

        while (!stopRequested) {
            StartMore();
            if (active == 0)
                break;
            int running = 0;
            curl_multi_perform(multi, &running);
            CollectFinished();
            StartMore();
            if (active == 0 || stopRequested)
                continue;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }

        for (Transfer& transfer : slots) {
            if (transfer.easy == nullptr)
                continue;
            curl_multi_remove_handle(multi, transfer.easy); // harmless for an idle handle
            curl_easy_cleanup(transfer.easy);
        }
        return !stopRequested;
    }
};

} // namespace

ProxyChecker::ProxyChecker(std::string checkUrl, CheckLimits limits)
    : checkUrl_(std::move(checkUrl)), limits_(limits)
{}

ProxyChecker::~ProxyChecker()
{
    Stop();
}

void ProxyChecker::Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries,
                         ResultHandler onResult, FinishedHandler onFinished)
{
    Stop();
    run_ = std::make_unique<Run>();
    if (CurlInitialised())
        run_->multi = curl_multi_init();

    Run* const state = run_.get();
    state->thread = std::thread([this, state, protocol, entries = std::move(entries),
                                 onResult = std::move(onResult),
                                 onFinished = std::move(onFinished)]() {
        state->worker = std::this_thread::get_id();
        bool complete = false;
        if (state->multi == nullptr) {
            FailEveryEntry(entries.size(), state->stopRequested, onResult);
            complete = !state->stopRequested;
        } else {
            // The same request head as the list fetch: the list site sees the program's usual
            // request, only through the proxy.
            curl_slist* headers = nullptr;
            for (const char* line : kRequestHeadLines) {
                if (curl_slist* grown = curl_slist_append(headers, line))
                    headers = grown;
            }
            Worker worker{
                checkUrl_, limits_, protocol, entries, onResult, state->multi, state->stopRequested,
                headers,   {},      {},       0,       0};
            complete = worker.RunAll();
            curl_slist_free_all(headers);
        }
        if (onFinished)
            onFinished(!complete);
        state->done = true;
    });
}

void ProxyChecker::Stop()
{
    if (!run_)
        return;
    run_->stopRequested = true;
    if (run_->multi != nullptr)
        curl_multi_wakeup(run_->multi);
    // From a handler on the worker thread itself: the loop ends after the handler returns.
    if (run_->worker == std::this_thread::get_id())
        return;
    if (run_->thread.joinable())
        run_->thread.join();
}

bool ProxyChecker::Running() const
{
    return run_ && !run_->done;
}
