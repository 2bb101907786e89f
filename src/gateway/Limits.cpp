#include "Limits.h"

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
    if (*end == '\0' && ms > 0)
        value = std::chrono::milliseconds(ms);
}

} // namespace

GatewayLimits GatewayLimits::FromEnvironment()
{
    GatewayLimits limits;
    Override("QUILLBOX_GATEWAY_TEST_CLIENT_MS", limits.clientHandshake);
    Override("QUILLBOX_GATEWAY_TEST_UPSTREAM_MS", limits.upstreamHandshake);
    Override("QUILLBOX_GATEWAY_TEST_IDLE_MS", limits.idle);
    return limits;
}
