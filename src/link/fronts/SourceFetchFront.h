// The list sources as the program fetches them: in a network module process of its own, which
// fetches at most a few at once and reads the entries out of each source's text.
#pragma once

#include "ProxyEntry.h"
#include "ReadSourceEntries.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct SourceRequest
{
    SourceRequest() = default;
    SourceRequest(ProxyProtocol listKind, std::string first, std::vector<std::string> then = {})
        : kind(listKind), location(std::move(first)), mirrors(std::move(then))
    {}

    ProxyProtocol kind = ProxyProtocol::Http; // the tab of entries that name no scheme
    std::string location;                     // http(s):// address, absolute path or file://
    std::vector<std::string> mirrors;         // tried in order after it while none has answered
    // What the source's last answer said (its ETag and Last-Modified as received; empty when
    // unknown): its web locations are asked only for a list newer than that.
    std::string etag;
    std::string lastModified;
};

struct SourceLimits
{
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds totalTimeout{30000};
    std::size_t maxBytes = 32u * 1024 * 1024;
    std::size_t maxParallel = 8;
};

struct SourceResult
{
    std::size_t index = 0;    // in the requests
    std::string failure;      // why it failed, as the user reads it; empty when it worked
    std::size_t answered = 0; // 0: the location answered; 1 and on: that mirror
    // Why each one tried before failed, in order (the location first): those before `answered`,
    // or all of them when none answered.
    std::vector<std::string> failures;
    std::chrono::milliseconds took{0};
    std::vector<SourceEntry> entries; // in text order, each protocol, host and port once
    EntryPlaces places;               // where each of them is
    // The list has not changed since the request's validators (a 304): no entries, no failure.
    bool notModified = false;
    // The validators of the answer that came, from whichever location gave it (a 304 that left
    // one out keeps the request's); empty when unknown or when it failed.
    std::string etag;
    std::string lastModified;
};

// Fetches every source and calls onResult once per source as each ends, on the calling thread;
// returns when all are in, or soon after *cancel is raised (the rest are not reported). Without
// a usable module every source fails for that reason.
void FetchSourcesThroughModule(const std::vector<SourceRequest>& requests,
                               const SourceLimits& limits, const std::atomic<bool>* cancel,
                               const std::function<void(SourceResult&&)>& onResult);
