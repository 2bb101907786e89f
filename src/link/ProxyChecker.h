// Checks proxies concurrently with libcurl's multi interface on one worker thread of its own,
// driven by socket events, so that thousands of transfers in flight cost little more than a few.
// No Qt here: results leave through the handlers, called on the worker thread.
#pragma once

#include "CheckResult.h"
#include "ProxyEntry.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The check's limits. The product uses the defaults; tests and benchmarks may shorten them.
struct CheckLimits
{
    std::chrono::milliseconds connectTimeout{5000}; // to reach the proxy
    std::chrono::milliseconds totalTimeout{10000};  // for the whole check of one proxy
    std::size_t maxConcurrent = 64;                 // transfers at once
};

// What a check asks of each proxy beyond the plain GET. The product takes them from the user's
// settings; the defaults ask nothing more.
struct CheckOptions
{
    std::string expect;      // text the answer's first 64 KiB must hold; empty: any 2xx answer
    std::string httpsUrl;    // https:// address fetched through each working HTTP proxy; empty: off
    bool detectType = false; // an entry that answers but not as its listed type is tried as others
    // http:// address of a judge (a page echoing the request's headers and where it came from),
    // asked once directly and once through each working proxy; empty: off.
    std::string judgeUrl;
    // Tests only: a CA file trusted for the HTTPS check instead of the system's store.
    std::string testCaFile;
};

// The most of an answer's body the check reads.
inline constexpr std::size_t kCheckBodyLimit = 64 * 1024;

// How a check ended, and what the judge's direct answer told of the user.
struct CheckEnd
{
    bool stopped = false;   // Stop() ended the check early
    std::string ownAddress; // as the judge saw the user without a proxy; "" when it did not say
    // ownAddress's country code from the location database; "" when unknown (a private address,
    // or the engine alone: the network module looks it up).
    std::string ownCountry;
};

class ProxyChecker
{
public:
    // Called on the worker thread, once per entry, in the order the answers come.
    using ResultHandler = std::function<void(const CheckResult&)>;
    // Called on the worker thread once, last.
    using FinishedHandler = std::function<void(const CheckEnd& end)>;

    // checkUrl: the http:// address every proxy is asked to GET.
    explicit ProxyChecker(std::string checkUrl, CheckLimits limits = {}, CheckOptions options = {});
    ~ProxyChecker(); // stops a running check and waits for its thread

    ProxyChecker(const ProxyChecker&) = delete;
    ProxyChecker& operator=(const ProxyChecker&) = delete;

    // Starts checking every entry through its proxy; returns at once. A running check is stopped
    // first (its finished handler runs before the new check starts).
    void Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries, ResultHandler onResult,
               FinishedHandler onFinished);
    // Ends a running check within 0.2 s, however many transfers are in flight, and waits for its
    // finished handler; the results already delivered stand, no result arrives after Stop()
    // returns. (The engine closes its transfers after that; Start() and the destructor wait for
    // it.) Does nothing when no check runs. Called from a handler, it only asks: the check ends
    // once the handler returns. (Start() and the destructor are never to be called from a
    // handler.)
    void Stop();
    // False once the finished handler has returned.
    bool Running() const;

private:
    struct Run;
    std::string checkUrl_;
    CheckLimits limits_;
    CheckOptions options_;
    std::unique_ptr<Run> run_;
};
