// A minimal HTTP/1.1 client for fetching one page: one new connection and exactly one GET per
// call, the page's bytes decoded to UTF-16 text. No Qt here; libcurl does the transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

// Why a Get failed.
class HttpError : public std::runtime_error
{
public:
    enum class Kind
    {
        Resolve,   // the host name could not be resolved
        Connect,   // the connection was refused or could not be made
        Timeout,   // the connect or the whole request took too long
        Status,    // the answer carried a status code other than 2xx (status() holds it)
        Malformed, // the answer was not readable HTTP (status line, header, framing)
        TooLarge,  // the body was larger than the client accepts
        Other,     // anything else (reset connection, unusable URL, ...)
    };

    HttpError(Kind kind, const std::string& message, long status = 0);

    Kind kind() const { return kind_; }
    long status() const { return status_; }

private:
    Kind kind_;
    long status_;
};

// The client's limits. The product uses the defaults; tests may shorten them.
struct HttpLimits
{
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds totalTimeout{30000};
    std::size_t maxBodyBytes = 32u * 1024 * 1024;
    // Test seam, never set by the product: when not empty, the connection goes to the abstract
    // Unix socket of this name instead of the URL's host, with the same request, and
    // onUnixConnected (if set) runs once it is made, before the request is sent. The reply fuzzer
    // uses it to answer on the same thread without TCP (libcurl 7.88 cannot take an already
    // connected socket). Only the client in process has it: through the network module a Get
    // with it set fails.
    std::string abstractUnixSocket;
    std::function<void()> onUnixConnected;
};

class HttpClient
{
public:
    HttpClient();
    explicit HttpClient(HttpLimits limits);
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GETs an http:// URL over a new direct IPv4 connection, closed before returning, and returns
    // the body decoded by the charset the response declares (DecodeBody). Succeeds only on a 2xx
    // answer (204: empty text); interim 100 answers are skipped; redirects are not followed.
    // Throws HttpError on every failure. When cancel is given and becomes true, the transfer is
    // abandoned soon after and Get throws HttpError(Other).
    std::u16string Get(const std::string& url, const std::atomic<bool>* cancel = nullptr);

private:
    HttpLimits limits_;
};

// The value of the Host header for an http:// URL: the host, with ":port" only when the port is
// not 80. Throws HttpError(Other) for a URL that is not a usable http:// URL.
std::string HostHeaderValue(const std::string& url);
