#include "CurlPerform.h"

#include <memory>

namespace {

// How long one wait for socket activity may last before the cancel flag is looked at again.
constexpr int kPollMilliseconds = 100;

struct MultiCleanup
{
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

} // namespace

CURLcode PerformCancellable(CURL* easy, const std::atomic<bool>* cancel)
{
    if (Cancelled(cancel))
        return CURLE_ABORTED_BY_CALLBACK;
    // A multi handle of its own: curl_easy_perform waits up to a second between looks at any
    // callback, too long for a user who asks to quit.
    const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return CURLE_FAILED_INIT;

    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int queued = 0;
            const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
            result =
                message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
            break;
        }
        if (Cancelled(cancel))
            break;
        if (curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), easy); // closes the connection (FORBID_REUSE)
    return result;
}
