#include "HttpClient.h"

#include "Charset.h"
#include "CurlPerform.h"
#include "RequestHead.h"

#include <algorithm>
#include <curl/curl.h>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

HttpError::HttpError(Kind kind, const std::string& message, long status)
    : std::runtime_error(message), kind_(kind), status_(status)
{}

namespace {

using Kind = HttpError::Kind;

// curl_global_init is not to be raced; a function-local static runs it once, thread-safely.
void EnsureCurlInitialised()
{
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw HttpError(Kind::Other, std::string("libcurl: ") + curl_easy_strerror(rc));
}

struct EasyCleanup
{
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree
{
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup
{
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree
{
    void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

template <class T> void SetOption(CURL* h, CURLoption option, T value)
{
    if (const CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK)
        throw HttpError(Kind::Other, std::string("libcurl option: ") + curl_easy_strerror(rc));
}

long Milliseconds(std::chrono::milliseconds d)
{
    // At least 1 ms: 0 would mean "no time-out" to libcurl.
    return static_cast<long>(
        std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, std::numeric_limits<long>::max()));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view WithoutLineEnd(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// "HTTP/" DIGIT "." DIGIT SP 3DIGIT [ SP reason ]; anything else has no readable code.
std::optional<long> StatusCodeOf(std::string_view line)
{
    if (line.size() < 12 || !line.starts_with("HTTP/") || !IsDigit(line[5]) || line[6] != '.' ||
        !IsDigit(line[7]) || line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) ||
        !IsDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

bool IsOptionalWhitespace(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsOptionalWhitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsOptionalWhitespace(text.back()))
        text.remove_suffix(1);
    return text;
}

// The non-empty elements of a comma-separated field value, each without surrounding whitespace.
std::vector<std::string_view> ListElements(std::string_view value)
{
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (const std::string_view element = Trimmed(value.substr(0, comma)); !element.empty())
            elements.push_back(element);
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    }
    return elements;
}

// Content-Length as RFC 9112 (6.3) reads it without Transfer-Encoding: every value in every field
// line is a decimal number and all are the same one. Identical repeats ("5, 5") are accepted, as
// RFC 9110 (8.6) allows; libcurl then reads that one length. Anything else is not a framing this
// client can trust, so the answer fails rather than taking one of the values.
bool IsOneValidLength(std::string_view value)
{
    std::optional<std::string_view> first;
    for (std::string_view element : ListElements(value)) {
        if (!std::all_of(element.begin(), element.end(), IsDigit))
            return false;
        while (element.size() > 1 && element.front() == '0')
            element.remove_prefix(1);
        if (first && *first != element)
            return false;
        first = element;
    }
    return first.has_value();
}

// Transfer-Encoding as RFC 9112 (6.1, 6.3) frames a response: chunked, applied once and last, ends
// the body by its chunks. When the last coding is not chunked the standard reads the body until
// the close; this client fails instead: those bytes still carry a coding it never offered (the
// request sends no TE, so chunked is the only one it takes), and libcurl 7.88 would de-chunk them
// anyway whenever chunked appears in the list. Codings before a final chunked pass through
// undecoded, like a Content-Encoding.
bool EndsWithOneChunked(std::string_view value)
{
    const std::vector<std::string_view> codings = ListElements(value);
    const auto isChunked = [](std::string_view coding) {
        return EqualsIgnoringCase(coding, "chunked");
    };
    return !codings.empty() && isChunked(codings.back()) &&
           std::count_if(codings.begin(), codings.end(), isChunked) == 1;
}

// What one transfer has seen so far. libcurl hands every header line of every response (interim
// ones included) to OnHeader, and the decoded body to OnBody.
struct Transfer
{
    enum class Phase
    {
        StatusLine,     // the next line is a status line
        InterimHeaders, // inside the header of a 100 answer: read and dropped
        Headers,        // inside the header of the final answer
        Body,           // header done; later lines are chunked trailers
    };

    explicit Transfer(std::size_t maxBody) : maxBodyBytes(maxBody) {}

    std::size_t maxBodyBytes;
    Phase phase = Phase::StatusLine;
    long status = 0;
    std::string contentType;
    // The framing fields of the final answer, each field line's value joined by ", " (RFC 9110,
    // 5.3); a folded continuation line is added with a space (RFC 9112, 5.2).
    std::optional<std::string> contentLength;
    std::optional<std::string> transferEncoding;
    std::string* folding = nullptr; // the framing field a continuation line would extend
    std::string body;
    std::optional<HttpError> failure; // why a callback stopped the transfer

    std::size_t OnHeader(std::string_view raw)
    {
        const std::string_view line = WithoutLineEnd(raw);
        switch (phase) {
        case Phase::StatusLine: {
            const std::optional<long> code = StatusCodeOf(line);
            if (!code)
                return Fail(Kind::Malformed, "no readable status code in the status line");
            if (*code == 100) {
                phase = Phase::InterimHeaders;
                break;
            }
            if (*code < 200 || *code > 299)
                return Fail(Kind::Status, "HTTP status " + std::to_string(*code), *code);
            status = *code;
            phase = Phase::Headers;
            break;
        }
        case Phase::InterimHeaders:
            if (line.empty())
                phase = Phase::StatusLine;
            break;
        case Phase::Headers:
            if (line.empty()) {
                phase = Phase::Body;
                if (const char* fault = FramingFault())
                    return Fail(Kind::Malformed, fault);
            } else {
                OnField(line);
            }
            break;
        case Phase::Body:
            break;
        }
        return raw.size();
    }

    void OnField(std::string_view line)
    {
        if (IsOptionalWhitespace(line.front())) {
            if (folding)
                (*folding += ' ') += Trimmed(line);
            return;
        }
        folding = nullptr;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trimmed(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "content-type")) {
            contentType = value; // a repeated header: the last one counts
        } else if (EqualsIgnoringCase(name, "content-length")) {
            folding = &Joined(contentLength, value);
        } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
            folding = &Joined(transferEncoding, value);
        }
    }

    static std::string& Joined(std::optional<std::string>& field, std::string_view value)
    {
        if (field)
            (*field += ", ") += value;
        else
            field.emplace(value);
        return *field;
    }

    // Why the final header frames no body this client can read, or null (RFC 9112, 6.3): a 204
    // answer has no body whatever its fields say; Transfer-Encoding overrides Content-Length.
    const char* FramingFault() const
    {
        if (status == 204)
            return nullptr;
        if (transferEncoding)
            return EndsWithOneChunked(*transferEncoding)
                       ? nullptr
                       : "Transfer-Encoding does not end with one chunked coding";
        if (contentLength && !IsOneValidLength(*contentLength))
            return "Content-Length is not one decimal length";
        return nullptr;
    }

    std::size_t OnBody(std::string_view data)
    {
        if (data.size() > maxBodyBytes - body.size())
            return Fail(Kind::TooLarge,
                        "response body larger than " + std::to_string(maxBodyBytes) + " bytes");
        body.append(data);
        return data.size();
    }

    // A return value other than the size handed in makes libcurl abort the transfer.
    std::size_t Fail(Kind kind, const std::string& message, long code = 0)
    {
        failure.emplace(kind, message, code);
        return 0;
    }

    static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* self)
    {
        return static_cast<Transfer*>(self)->OnHeader(std::string_view(data, size * count));
    }
    static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* self)
    {
        return static_cast<Transfer*>(self)->OnBody(std::string_view(data, size * count));
    }
};

// Sorts a failed transfer by libcurl's code and what it knows of the transfer, never by its
// message text. osErrno is CURLINFO_OS_ERRNO: set only when a socket call failed. inBody: the
// final answer's header had ended.
HttpError ErrorOf(CURLcode rc, const char* detail, long osErrno, bool inBody)
{
    const std::string message = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpError(Kind::Resolve, message);
    case CURLE_COULDNT_CONNECT:
        return HttpError(Kind::Connect, message);
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError(Kind::Timeout, message);
    case CURLE_FILESIZE_EXCEEDED:
        return HttpError(Kind::TooLarge, message);
    case CURLE_OUT_OF_MEMORY:
        // libcurl 7.88 refuses a header line over its cap (100 KB) this way, without a message.
        return HttpError(Kind::TooLarge, "response header too large (" + message + ")");
    case CURLE_UNSUPPORTED_PROTOCOL: // the URL's scheme is checked before: this is HTTP/0.9
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: // closed before the length or the last chunk arrived
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpError(Kind::Malformed, message);
    case CURLE_RECV_ERROR:
        // A failed read of the socket (a reset connection) sets the OS error. Without one, libcurl
        // refused what it read: the header block over its cap (300 KB) before the header ended,
        // broken chunk framing after.
        if (osErrno != 0)
            return HttpError(Kind::Other, message);
        return HttpError(inBody ? Kind::Malformed : Kind::TooLarge, message);
    case CURLE_BAD_FUNCTION_ARGUMENT:
        // With the options set, libcurl reports this during a body only for a chunked trailer
        // line it cannot store (no colon).
        return HttpError(inBody ? Kind::Malformed : Kind::Other, message);
    default:
        return HttpError(Kind::Other, message);
    }
}

// CURLOPT_PREREQFUNCTION for the test seam's hook; no exception may cross libcurl.
int RunConnectedHook(void* hook, char*, char*, int, int)
{
    try {
        (*static_cast<const std::function<void()>*>(hook))();
        return CURL_PREREQFUNC_OK;
    } catch (...) {
        return CURL_PREREQFUNC_ABORT;
    }
}

struct ParsedUrl
{
    std::string host;
    long port = 0;
};

ParsedUrl ParseHttpUrl(const std::string& url)
{
    EnsureCurlInitialised();
    const std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw HttpError(Kind::Other, "not a usable URL: " + url);
    char* raw = nullptr;
    const auto part = [&](CURLUPart which, unsigned flags) {
        raw = nullptr;
        const CURLUcode rc = curl_url_get(u.get(), which, &raw, flags);
        CurlString owned(raw);
        return rc == CURLUE_OK && owned ? std::optional<std::string>(owned.get()) : std::nullopt;
    };
    const std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
    const std::optional<std::string> host = part(CURLUPART_HOST, 0);
    const std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme != "http" || !host || host->empty() || !port)
        throw HttpError(Kind::Other, "not an http:// URL: " + url);
    return ParsedUrl{*host, std::stol(*port)};
}

} // namespace

std::string HostHeaderValue(const std::string& url)
{
    const ParsedUrl parsed = ParseHttpUrl(url);
    return parsed.port == 80 ? parsed.host : parsed.host + ":" + std::to_string(parsed.port);
}

HttpClient::HttpClient() : HttpClient(HttpLimits{}) {}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {}

// Nothing outlives a Get: its handle and connection are released before it returns.
HttpClient::~HttpClient() = default;

std::u16string HttpClient::Get(const std::string& url, const std::atomic<bool>* cancel)
{
    EnsureCurlInitialised();
    const std::string host = HostHeaderValue(url);

    const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy)
        throw HttpError(Kind::Other, "libcurl: no easy handle");
    CURL* const h = easy.get();

    // The request head, exactly these lines in this order: Host, then the program's usual lines.
    std::vector<std::string> lines{"Host: " + host};
    lines.insert(lines.end(), kRequestHeadLines.begin(), kRequestHeadLines.end());
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            throw HttpError(Kind::Other, "libcurl: out of memory");
        (void)headers.release();
        headers.reset(grown);
    }

    Transfer transfer(limits_.maxBodyBytes);
    char errorText[CURL_ERROR_SIZE] = {};

    SetOption(h, CURLOPT_ERRORBUFFER, errorText);
    SetOption(h, CURLOPT_URL, url.c_str());
    SetOption(h, CURLOPT_PROTOCOLS_STR, "http");
    SetOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SetOption(h, CURLOPT_HTTPGET, 1L);
    SetOption(h, CURLOPT_HTTPHEADER, headers.get());
    SetOption(h, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L); // never an Authorization header
    SetOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(h, CURLOPT_HTTP09_ALLOWED, 0L);
    SetOption(h, CURLOPT_HTTP_CONTENT_DECODING, 0L); // the body's bytes as sent (no gunzip)
    // Direct, whatever http_proxy, HTTP_PROXY, all_proxy or ALL_PROXY say.
    SetOption(h, CURLOPT_PROXY, "");
    if (limits_.abstractUnixSocket.empty())
        SetOption(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    else // the test seam: a Unix address is neither IPv4 nor IPv6
        SetOption(h, CURLOPT_ABSTRACT_UNIX_SOCKET, limits_.abstractUnixSocket.c_str());
    if (limits_.onUnixConnected && !limits_.abstractUnixSocket.empty()) {
        SetOption(h, CURLOPT_PREREQDATA, static_cast<void*>(&limits_.onUnixConnected));
        SetOption(h, CURLOPT_PREREQFUNCTION, &RunConnectedHook);
    }
    // One new connection, closed when the transfer ends.
    SetOption(h, CURLOPT_FRESH_CONNECT, 1L);
    SetOption(h, CURLOPT_FORBID_REUSE, 1L);
    SetOption(h, CURLOPT_NOSIGNAL, 1L);
    SetOption(h, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(limits_.connectTimeout));
    SetOption(h, CURLOPT_TIMEOUT_MS, Milliseconds(limits_.totalTimeout));
    // Refuses a too-long Content-Length up front; OnBody caps the other framings.
    SetOption(h, CURLOPT_MAXFILESIZE_LARGE,
              static_cast<curl_off_t>(std::min<std::size_t>(
                  limits_.maxBodyBytes, std::numeric_limits<curl_off_t>::max())));
    SetOption(h, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    SetOption(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    SetOption(h, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
    SetOption(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

    const CURLcode rc = PerformCancellable(h, cancel);
    // The transfer's result first: a reply cut off mid-body still reads as status 200.
    if (transfer.failure)
        throw *transfer.failure;
    if (rc != CURLE_OK) {
        long osErrno = 0;
        (void)curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        throw ErrorOf(rc, errorText, osErrno, transfer.phase == Transfer::Phase::Body);
    }
    if (transfer.phase != Transfer::Phase::Body)
        throw HttpError(Kind::Malformed, "incomplete response header");
    return DecodeBody(transfer.body, transfer.contentType);
}
