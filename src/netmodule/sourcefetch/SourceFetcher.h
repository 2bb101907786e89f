// Fetches the list sources the user added: web addresses (http, https) and local files, at most a
// few at once on libcurl's multi interface, each with the list pages' limits. No Qt here: this
// runs in the network module.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct SourceFetchLimits
{
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds totalTimeout{30000};
    std::size_t maxBytes = 32u * 1024 * 1024; // a body or file larger than this fails
    std::size_t maxParallel = 8;
    long maxRedirects = 5;
    // Test seam, never set by the product: trust this CA file instead of the system's store.
    std::string caFileForTesting;
};

// One source's outcome.
struct SourceFetched
{
    std::size_t index = 0;    // in the list handed to FetchSources
    std::string failure;      // why it failed, as the user reads it; empty when it worked
    std::size_t answered = 0; // which of the source's alternatives answered, when it worked
    // Why each alternative tried before failed, in order: those before `answered`, or all of
    // them when none answered (then the last is `failure`).
    std::vector<std::string> failures;
    std::u16string text;               // decoded by its charset, when it worked
    std::chrono::milliseconds took{0}; // from the first alternative's start to the end
    // The alternative answered 304 to the validators it was sent: it worked, with no text.
    bool notModified = false;
    // The validators of the answer that came (a 2xx's own, or a 304's, each one it left out
    // kept from the request); empty when unknown, when it failed and for a file.
    std::string etag;
    std::string lastModified;
};

// A source's locations (http:// or https:// addresses, absolute paths or file:// addresses):
// the first, then the next while none has answered, each with the whole limits.
using SourceAlternatives = std::vector<std::string>;

// A source with what its last answer said, so that an unchanged list costs one short answer.
struct SourceToFetch
{
    SourceAlternatives locations;
    // Sent to each web location as If-None-Match and If-Modified-Since when not empty; a value
    // holding CR, LF or NUL is never sent (nor reported back).
    std::string etag;
    std::string lastModified;
};

// Fetches every source and calls onDone once per source, in the order they finish, on the calling
// thread. HTTPS is verified; redirects stay on http and https; only a 2xx answer (or a file read
// whole), or a 304 to a request that carried a validator, counts. Returns once all are done, or
// soon after *cancel is raised (the rest are then not reported).
void FetchSources(const std::vector<SourceToFetch>& sources, const SourceFetchLimits& limits,
                  const std::atomic<bool>* cancel,
                  const std::function<void(SourceFetched&&)>& onDone);
// The same for sources asked without validators.
void FetchSources(const std::vector<SourceAlternatives>& sources, const SourceFetchLimits& limits,
                  const std::atomic<bool>* cancel,
                  const std::function<void(SourceFetched&&)>& onDone);
// The same for sources of one location each.
void FetchSources(const std::vector<std::string>& locations, const SourceFetchLimits& limits,
                  const std::atomic<bool>* cancel,
                  const std::function<void(SourceFetched&&)>& onDone);

// The text of fetched bytes: a byte order mark decides first, then the charset the content type
// or (for HTML, and for files, which have no content type) the page's meta elements declare; a
// file that declares nothing is read as UTF-8.
std::u16string DecodeSourceText(std::string_view bytes, std::string_view contentType, bool isFile);
