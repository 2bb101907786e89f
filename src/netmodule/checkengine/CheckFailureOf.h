// How one finished transfer of the check is judged, from libcurl's codes only (never its texts).
#pragma once

#include "CheckResult.h"

#include <curl/curl.h>

struct TransferOutcome
{
    CURLcode code = CURLE_OK;
    bool headersComplete = false;        // the answer's status line and headers were all read
    long status = 0;                     // CURLINFO_RESPONSE_CODE
    CURLproxycode proxyCode = CURLPX_OK; // CURLINFO_PROXY_ERROR
    long osErrno = 0;                    // CURLINFO_OS_ERRNO
};

// The failure (None when the check address answered 2xx) and the status to show with it.
CheckFailure CheckFailureOf(const TransferOutcome& outcome);
