/*
 * Turns defaults and environment overrides into the gateway's time limits, and scales an
 * upstream's handshake deadline to its measured latency.
 */
#include "Limits.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

void Override(const char* name, std::chrono::milliseconds& value)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    // The whole text must be a positive number: "500" is taken, while "500ms", "0" and "-1" leave
    // the default standing.
    if (*end == '\0' && ms > 0)
        value = std::chrono::milliseconds(ms);
}

// How many times its mean latency an upstream gets for its handshake.
constexpr std::int64_t kLatencyTimes = 4;

} // namespace

std::chrono::milliseconds GatewayLimits::UpstreamDeadline(std::int64_t latencyMs) const
{
    // std::clamp needs its low bound at or below the high one, even when upstreamHandshake is
    // shortened below shortestHandshake. With the defaults, 300 ms gives 1200 and is raised to
    // 2000; 1000 gives 4000.
    const auto floor = std::min(shortestHandshake, upstreamHandshake);
    const auto wanted =
        std::chrono::milliseconds(std::max<std::int64_t>(latencyMs, 0)) * kLatencyTimes;
    return std::clamp(wanted, floor, upstreamHandshake);
}

GatewayLimits GatewayLimits::FromEnvironment()
{
    GatewayLimits limits;
    Override("QUILLBOX_GATEWAY_TEST_CLIENT_MS", limits.clientHandshake);
    Override("QUILLBOX_GATEWAY_TEST_UPSTREAM_MS", limits.upstreamHandshake);
    Override("QUILLBOX_GATEWAY_TEST_ANSWER_MS", limits.answerStart);
    Override("QUILLBOX_GATEWAY_TEST_IDLE_MS", limits.idle);
    limits.probe = std::min(limits.probe, 2 * limits.upstreamHandshake);
    return limits;
}
