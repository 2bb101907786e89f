#include "ProxyChecker.h"

#include "Charset.h"
#include "CheckFailureOf.h"
#include "CurlSocketLoop.h"
#include "JudgeVerdict.h"
#include "OpenFileLimit.h"
#include "RequestHead.h"

#include <algorithm>
#include <atomic>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace {

// curl_global_init is not to be raced; a function-local static runs it once, thread-safely.
bool CurlInitialised()
{
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK;
}

// Entries started per wake-up of the loop (see Worker::StartMore).
constexpr std::size_t kStartsPerWake = 128;

// What one transfer is for: the GET of the check address as some protocol, the HTTPS fetch
// through a working HTTP proxy, the judge through a working proxy, or (once per check, in no
// slot) the judge without proxy, which tells the user's own address.
enum class Phase
{
    Plain,
    Https,
    Judge,
    JudgeDirect,
};

// What the direct question to the judge has found so far.
enum class OwnAddress
{
    Asking,
    Known,
    Unknown, // the judge did not answer as a judge: every working entry is 未知
};

// One transfer slot: an easy handle reused entry after entry, never more than maxConcurrent. An
// entry keeps its slot through all its transfers, so detection and HTTPS never add to the limit.
struct Transfer
{
    CURL* easy = nullptr;
    std::size_t index = 0;
    std::string proxyUrl;
    Phase phase = Phase::Plain;
    ProxyProtocol protocol = ProxyProtocol::Http; // what this transfer asks the proxy as
    std::vector<ProxyProtocol> candidates;        // the types still to try
    CheckResult result;                           // what is known so far
    bool headersComplete = false;
    std::string body;
};

// Called per header line. The empty line after a final status ends the head; the HTTPS check
// needs no more than that, the plain check reads the body too.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            transfer->headersComplete = true;
            if (transfer->phase == Phase::Https)
                return 0; // CURLE_WRITE_ERROR, classified by the head already read
        }
    }
    return length;
}

// Keeps the body's first kCheckBodyLimit bytes; the transfer ends there (CURLE_WRITE_ERROR), so
// a large or endless answer costs no more than that.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    // An answer without a head end (e.g. HTTP/1.0 read until close) lands here first.
    transfer->headersComplete = true;
    if (transfer->phase == Phase::Https)
        return 0;
    const std::size_t length = size * count;
    const std::size_t room = kCheckBodyLimit - transfer->body.size();
    if (length > room) {
        transfer->body.append(data, room);
        return 0;
    }
    transfer->body.append(data, length);
    return length;
}

bool IsAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code pages in which every byte below 0x80 is that ASCII character and nothing else: an ASCII
// text is found in their bytes exactly where it is in the decoded text.
bool AsciiTransparent(std::optional<unsigned> codePage)
{
    if (!codePage)
        return true; // read as ISO-8859-1
    const unsigned cp = *codePage;
    return cp == 65001 || cp == 20127 || (cp >= 1250 && cp <= 1258) ||
           (cp >= 28591 && cp <= 28605) || cp == 20866 || cp == 21866 || cp == 51932 || cp == 51949;
}

bool HoldsExpected(std::string_view body, std::string_view contentType, std::string_view expect)
{
    if (expect.empty())
        return true;
    if (IsAscii(expect)) {
        const std::optional<std::string> name = charset::Choose(body, contentType);
        const std::optional<unsigned> codePage =
            name ? charset::CodePageOf(*name) : std::optional<unsigned>{};
        if (AsciiTransparent(codePage))
            return body.find(expect) != std::string_view::npos;
    }
    const std::u16string text = DecodeBody(body, contentType);
    const std::u16string wanted = charset::Decode(expect, 65001u); // settings are UTF-8
    return text.find(wanted) != std::u16string::npos;
}

HttpsSupport HttpsSupportOf(CURL* easy, CURLcode code, bool headersComplete)
{
    if ((code == CURLE_OK || code == CURLE_WRITE_ERROR) && headersComplete)
        return HttpsSupport::Supported;
    if (code == CURLE_OPERATION_TIMEDOUT)
        return HttpsSupport::Timeout;
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300)
        return HttpsSupport::TunnelRefused;
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return HttpsSupport::BadCertificate;
    if (code == CURLE_SSL_CONNECT_ERROR)
        return HttpsSupport::TlsFailed;
    return HttpsSupport::NetworkError;
}

// Without libcurl handles nothing can be tried: every entry fails, until a stop comes.
void FailEveryEntry(std::size_t count, const std::atomic<bool>& stopRequested,
                    const ProxyChecker::ResultHandler& onResult)
{
    for (std::size_t i = 0; i < count && !stopRequested; ++i)
        onResult(FailedCheck(i, CheckFailure::NetworkError));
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
    std::unique_ptr<CurlSocketLoop> loop; // made before the worker starts, so Stop() can wake it
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};         // the finished handler has returned
    std::atomic<std::thread::id> worker{}; // set by the worker thread itself, first thing
    std::thread thread;

    // The worker may still be closing its transfers: that ends before libcurl's state goes.
    ~Run()
    {
        if (thread.joinable())
            thread.join();
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
};

namespace {

struct Worker
{
    const std::string& checkUrl;
    const CheckLimits& limits;
    const CheckOptions& options;
    ProxyProtocol protocol;
    const std::vector<ProxyEntry>& entries;
    const ProxyChecker::ResultHandler& onResult;
    CURLM* multi;
    CurlSocketLoop& loop;
    const std::atomic<bool>& stopRequested;
    curl_slist* headers;
    curl_slist* judgeHeaders;

    std::vector<Transfer> slots;
    std::vector<Transfer*> idle; // each slot's easy handle is made the first time it is used
    std::size_t next = 0;
    std::size_t active = 0; // entries' transfers in flight (the direct judge question apart)

    Transfer direct; // the judge without proxy
    OwnAddress own = OwnAddress::Unknown;
    std::string ownAddress;
    std::vector<Transfer*> awaitingOwn; // working entries whose judge question waits for it

    bool Judging() const { return !options.judgeUrl.empty(); }

    void Prepare(Transfer& transfer)
    {
        CURL* const easy = transfer.easy;
        // The direct judge question has no entry; it uses none of the entry's fields.
        const ProxyEntry& entry =
            entries[transfer.phase == Phase::JudgeDirect ? 0 : transfer.index];
        curl_easy_reset(easy);
        transfer.headersComplete = false;
        transfer.body.clear();
        const bool https = transfer.phase == Phase::Https;
        const bool judge = transfer.phase == Phase::Judge || transfer.phase == Phase::JudgeDirect;
        if (transfer.phase == Phase::JudgeDirect)
            transfer.proxyUrl.clear(); // "" is no proxy, whatever the environment says
        else
            transfer.proxyUrl =
                CurlProxyUrl(https ? ProxyProtocol::Http : transfer.protocol, entry);

        SetOption(easy, CURLOPT_PRIVATE, &transfer);
        SetOption(easy, CURLOPT_URL,
                  https   ? options.httpsUrl.c_str()
                  : judge ? options.judgeUrl.c_str()
                          : checkUrl.c_str());
        SetOption(easy, CURLOPT_PROXY, transfer.proxyUrl.c_str());
        // Every check goes through its proxy, whatever no_proxy in the environment says.
        SetOption(easy, CURLOPT_NOPROXY, "");
        SetOption(easy, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
        SetOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http");
        SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
        SetOption(easy, CURLOPT_HTTPGET, 1L);
        SetOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        SetOption(easy, CURLOPT_HTTPHEADER, judge ? judgeHeaders : headers);
        if (https) {
            // An https:// address through an HTTP proxy is a CONNECT tunnel; the certificate is
            // checked against the system's store, so a proxy that reads the traffic shows.
            SetOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            SetOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            if (!options.testCaFile.empty())
                SetOption(easy, CURLOPT_CAINFO, options.testCaFile.c_str());
        }
        // No credentials but the list's own (in the proxy URL): no .netrc, and SOCKS5 offers
        // "no authentication" unless the list names a user.
        SetOption(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        const bool credentials = !entry.user.empty() || !entry.password.empty();
        SetOption(easy, CURLOPT_SOCKS5_AUTH,
                  static_cast<unsigned long>(credentials ? CURLAUTH_BASIC : CURLAUTH_NONE));
        SetOption(easy, CURLOPT_NOSIGNAL, 1L);
        SetOption(easy, CURLOPT_FORBID_REUSE, 1L);
        SetOption(easy, CURLOPT_FRESH_CONNECT, 1L);
        // Proxies are addresses, each asked once: libcurl's name cache would only grow, and it
        // walks the whole cache to age it out at the end of every transfer, which at thousands
        // of slots cost more than the check itself. Never aging it skips that walk.
        SetOption(easy, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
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

    // Adds the prepared transfer; false (and nothing running) when libcurl refuses it.
    bool Add(Transfer& transfer)
    {
        Prepare(transfer);
        if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK)
            return false;
        ++active;
        return true;
    }

    // Starts entries in free slots, at most kStartsPerWake: libcurl opens their connections in
    // one go at the next wake-up, so a smaller batch keeps that wake-up short and Stop() prompt
    // while thousands of slots fill.
    void StartMore()
    {
        for (std::size_t started = 0;
             started < kStartsPerWake && !idle.empty() && next < entries.size() && !stopRequested;
             ++started) {
            Transfer* transfer = idle.back();
            idle.pop_back();
            if (transfer->easy == nullptr)
                transfer->easy = curl_easy_init();
            if (transfer->easy == nullptr) {
                // Out of memory: this slot is lost; the entry fails, the others go on.
                onResult(FailedCheck(next++, CheckFailure::NetworkError));
                continue;
            }
            transfer->index = next++;
            transfer->phase = Phase::Plain;
            transfer->protocol = protocol;
            transfer->candidates.clear();
            transfer->result = CheckResult{};
            transfer->result.index = transfer->index;
            if (!Add(*transfer)) {
                CheckResult result;
                result.index = transfer->index;
                result.failure = CheckFailure::NetworkError;
                idle.push_back(transfer);
                onResult(result);
                continue;
            }
        }
    }

    CheckResult JudgePlain(const Transfer& transfer, CURLcode code)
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
            const char* contentType = nullptr;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
            if (!HoldsExpected(transfer.body, contentType != nullptr ? contentType : "",
                               options.expect))
                result.failure = CheckFailure::ContentMismatch;
        }
        if (result.Working()) {
            curl_off_t totalUs = 0;
            curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &totalUs);
            result.latencyMs = static_cast<long>(totalUs / 1000);
        }
        return result;
    }

    // The plain GET as the listed type or, with detection, as another: what it tells of the entry.
    void JudgePlainPhase(Transfer& transfer, CURLcode code)
    {
        const CheckResult found = JudgePlain(transfer, code);
        if (transfer.protocol == protocol) {
            transfer.result = found;
            // Only a peer that answered in another protocol is asked again: refused and silent
            // ones are not, so dead lists cost no extra time.
            if (options.detectType && found.failure == CheckFailure::NotAProxy) {
                for (ProxyProtocol other :
                     {ProxyProtocol::Http, ProxyProtocol::Socks5, ProxyProtocol::Socks4}) {
                    if (other != protocol)
                        transfer.candidates.push_back(other);
                }
            }
        } else if (found.Working()) {
            transfer.result = found;
            transfer.result.typeDetected = true;
            transfer.result.detectedProtocol = transfer.protocol;
            transfer.candidates.clear();
        }
    }

    // What a working entry is asked next, after the phase it has just passed; nullopt when it is
    // done. Each further request after a success is a phase here.
    std::optional<Phase> FollowUpAfter(const Transfer& transfer) const
    {
        if (transfer.phase == Phase::Plain && transfer.protocol == ProxyProtocol::Http &&
            !options.httpsUrl.empty())
            return Phase::Https;
        if ((transfer.phase == Phase::Plain || transfer.phase == Phase::Https) && Judging())
            return Phase::Judge;
        return std::nullopt;
    }

    // Starts the working entry's next request in its slot; false when it has none (or libcurl
    // refused it, which the result then says).
    bool StartFollowUp(Transfer& transfer)
    {
        const std::optional<Phase> followUp = FollowUpAfter(transfer);
        if (!followUp)
            return false;
        if (*followUp == Phase::Judge && own != OwnAddress::Known) {
            if (own == OwnAddress::Unknown) {
                transfer.result.anonymity = Anonymity::Unknown;
                return false;
            }
            // Asked once the user's own address is known; the entry keeps its slot meanwhile.
            transfer.phase = Phase::Judge;
            awaitingOwn.push_back(&transfer);
            return true;
        }
        const Phase passed = transfer.phase;
        transfer.phase = *followUp;
        if (Add(transfer))
            return true;
        transfer.phase = passed;
        if (*followUp == Phase::Https)
            transfer.result.https = HttpsSupport::NetworkError;
        else
            transfer.result.anonymity = Anonymity::Unknown;
        return false;
    }

    // A judge's answer: the page with a 2xx status, else nothing.
    std::optional<std::string_view> JudgeAnswer(const Transfer& transfer, CURLcode code) const
    {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        // A write error here is the body limit: the first 64 KiB are read.
        if ((code != CURLE_OK && code != CURLE_WRITE_ERROR) || status < 200 || status > 299)
            return std::nullopt;
        return std::string_view(transfer.body);
    }

    // The direct judge question has ended: the entries that waited for it are asked now, or are
    // 未知 without it.
    void OwnAddressAnswered(CURLcode code)
    {
        if (const std::optional<std::string_view> answer = JudgeAnswer(direct, code))
            ownAddress = ReadJudgeEcho(*answer).origin;
        own = ownAddress.empty() ? OwnAddress::Unknown : OwnAddress::Known;
        std::vector<Transfer*> waiting;
        waiting.swap(awaitingOwn);
        for (Transfer* transfer : waiting) {
            if (stopRequested)
                return;
            if (own == OwnAddress::Known && Add(*transfer))
                continue;
            transfer->result.anonymity = Anonymity::Unknown;
            onResult(transfer->result);
            idle.push_back(transfer);
        }
    }

    // Asks the judge without proxy, beside the first entries.
    void AskOwnAddress()
    {
        if (!Judging() || entries.empty())
            return;
        direct.easy = curl_easy_init();
        if (direct.easy == nullptr)
            return;
        direct.phase = Phase::JudgeDirect;
        Prepare(direct);
        if (curl_multi_add_handle(multi, direct.easy) == CURLM_OK)
            own = OwnAddress::Asking;
    }

    // Judges the transfer that ended and either starts the entry's next one in the same slot or
    // delivers the entry's result. True when the slot is free again.
    bool Advance(Transfer& transfer, CURLcode code)
    {
        if (transfer.phase == Phase::Plain) {
            JudgePlainPhase(transfer, code);
            if (!transfer.result.Working() && !transfer.candidates.empty()) {
                transfer.protocol = transfer.candidates.front();
                transfer.candidates.erase(transfer.candidates.begin());
                if (Add(transfer))
                    return false;
            }
        } else if (transfer.phase == Phase::Https) {
            transfer.result.https = HttpsSupportOf(transfer.easy, code, transfer.headersComplete);
        } else if (transfer.phase == Phase::Judge) {
            // A judge out of reach through the proxy says nothing against the proxy.
            transfer.result.anonymity = Anonymity::Unknown;
            if (const std::optional<std::string_view> answer = JudgeAnswer(transfer, code)) {
                JudgeEcho echo = ReadJudgeEcho(*answer);
                transfer.result.anonymity = JudgeAnonymity(*answer, echo, ownAddress);
                transfer.result.exitAddress = std::move(echo.origin);
            }
        }
        if (transfer.result.Working() && StartFollowUp(transfer))
            return false;
        onResult(transfer.result);
        return true;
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
            if (transfer == &direct) {
                if (!stopRequested)
                    OwnAddressAnswered(code);
                continue;
            }
            --active;
            if (stopRequested || Advance(*transfer, code))
                idle.push_back(transfer);
        }
    }
    // True when every entry was checked, false when a stop ended the check early.
    bool RunAll()
    {
        const std::size_t wanted = std::max<std::size_t>(limits.maxConcurrent, 1);
        // Past the open-file limit a connect would fail for want of a socket, not the proxy's.
        slots.resize(std::min(SlotsWithinSoftLimit(wanted), entries.size()));
        idle.reserve(slots.size());
        for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot)
            idle.push_back(&*slot);

        AskOwnAddress();
        while (!stopRequested) {
            StartMore();
            if (active == 0 && awaitingOwn.empty())
                break;
            // While slots are still free, only what is ready now: the next batch goes on at once.
            const bool moreToStart = !idle.empty() && next < entries.size();
            loop.WaitAndDispatch(moreToStart ? std::chrono::milliseconds(0)
                                             : std::chrono::milliseconds(1000));
            CollectFinished();
        }
        // Slots lost for want of memory may leave entries that no transfer took.
        while (next < entries.size() && !stopRequested)
            onResult(FailedCheck(next++, CheckFailure::NetworkError));

        return !stopRequested;
    }

    // Closes every transfer. With thousands open this takes a while (each socket is closed, each
    // connection leaves libcurl's cache), so it runs after the finished handler: Stop() need not
    // wait for it.
    void Release()
    {
        if (direct.easy != nullptr) {
            curl_multi_remove_handle(multi, direct.easy);
            curl_easy_cleanup(direct.easy);
            direct.easy = nullptr;
        }
        for (Transfer& transfer : slots) {
            if (transfer.easy == nullptr)
                continue;
            curl_multi_remove_handle(multi, transfer.easy); // harmless for an idle handle
            curl_easy_cleanup(transfer.easy);
            transfer.easy = nullptr;
        }
    }
};

} // namespace

ProxyChecker::ProxyChecker(std::string checkUrl, CheckLimits limits, CheckOptions options)
    : checkUrl_(std::move(checkUrl)), limits_(limits), options_(std::move(options))
{}

ProxyChecker::~ProxyChecker()
{
    Stop();
    run_.reset(); // waits for the worker to close its transfers
}

void ProxyChecker::Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries,
                         ResultHandler onResult, FinishedHandler onFinished)
{
    Stop();
    run_.reset(); // the last check's transfers are closed before new ones open
    run_ = std::make_unique<Run>();
    if (CurlInitialised())
        run_->multi = curl_multi_init();
    if (run_->multi != nullptr) {
        run_->loop = std::make_unique<CurlSocketLoop>(run_->multi);
        if (!run_->loop->Usable()) {
            curl_multi_cleanup(run_->multi);
            run_->multi = nullptr;
        }
    }

    Run* const state = run_.get();
    state->thread =
        std::thread([this, state, protocol, entries = std::move(entries),
                     onResult = std::move(onResult), onFinished = std::move(onFinished)]() {
            state->worker = std::this_thread::get_id();
            const auto Finish = [&](const CheckEnd& end) {
                if (onFinished)
                    onFinished(end);
                state->done = true;
                state->done.notify_all();
            };
            if (state->multi == nullptr) {
                FailEveryEntry(entries.size(), state->stopRequested, onResult);
                Finish(CheckEnd{state->stopRequested, {}, {}});
            } else {
                // The same request head as the list fetch: the list site sees the program's usual
                // request, only through the proxy.
                curl_slist* headers = nullptr;
                for (const char* line : kRequestHeadLines) {
                    if (curl_slist* grown = curl_slist_append(headers, line))
                        headers = grown;
                }
                // The judge sees what the proxy adds, not libcurl's own Proxy-Connection.
                curl_slist* judgeHeaders = nullptr;
                for (const char* line : kRequestHeadLines) {
                    if (curl_slist* grown = curl_slist_append(judgeHeaders, line))
                        judgeHeaders = grown;
                }
                if (curl_slist* grown = curl_slist_append(judgeHeaders, "Proxy-Connection:"))
                    judgeHeaders = grown;
                Worker worker{checkUrl_,
                              limits_,
                              options_,
                              protocol,
                              entries,
                              onResult,
                              state->multi,
                              *state->loop,
                              state->stopRequested,
                              headers,
                              judgeHeaders,
                              {},
                              {},
                              0,
                              0,
                              {},
                              OwnAddress::Unknown,
                              {},
                              {}};
                const bool complete = worker.RunAll();
                Finish(CheckEnd{!complete, worker.ownAddress, {}});
                worker.Release();
                curl_slist_free_all(headers);
                curl_slist_free_all(judgeHeaders);
            }
        });
}

void ProxyChecker::Stop()
{
    if (!run_)
        return;
    run_->stopRequested = true;
    if (run_->loop)
        run_->loop->Wake();
    // From a handler on the worker thread itself: the loop ends after the handler returns.
    if (run_->worker == std::this_thread::get_id())
        return;
    run_->done.wait(false);
}

bool ProxyChecker::Running() const
{
    return run_ && !run_->done;
}
