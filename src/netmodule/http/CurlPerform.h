// Runs one libcurl easy transfer to its end, like curl_easy_perform, but gives up soon after a
// flag is raised, so that a stalled transfer can be abandoned without waiting for its time-outs.
#pragma once

#include <atomic>
#include <curl/curl.h>

// Performs easy (fully set up) and returns its result. When cancel is given and becomes true,
// the transfer is stopped within about a tenth of a second and CURLE_ABORTED_BY_CALLBACK is
// returned; the connection is closed either way.
CURLcode PerformCancellable(CURL* easy, const std::atomic<bool>* cancel);
