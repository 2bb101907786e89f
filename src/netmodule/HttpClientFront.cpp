// HttpClient in the program: each call goes to the network module, and a failure that comes back
// is thrown here as the same HttpError. Without a module, every Get fails like a failed fetch.
#include "HttpClient.h"
#include "NetworkModuleLoader.h"

#include <functional>
#include <string>
#include <utility>

HttpError::HttpError(Kind kind, const std::string& message, long status)
    : std::runtime_error(message), kind_(kind), status_(status)
{}

namespace {

using Kind = HttpError::Kind;

// What the module hands back. The sinks run inside the module's call, so nothing is thrown from
// them: a text that cannot be stored marks the reply instead.
struct Reply
{
    std::u16string text;
    std::string value;
    std::string message;
    bool outOfMemory = false;

    template <typename Text, typename Char>
    static void Store(void* self, Text Reply::*field, const Char* data, std::size_t size) noexcept
    {
        auto* reply = static_cast<Reply*>(self);
        try {
            (reply->*field).assign(data, size);
        } catch (...) {
            reply->outOfMemory = true;
        }
    }
    static void OnText(void* self, const char16_t* data, std::size_t size) noexcept
    {
        Store(self, &Reply::text, data, size);
    }
    static void OnValue(void* self, const char* data, std::size_t size) noexcept
    {
        Store(self, &Reply::value, data, size);
    }
    static void OnMessage(void* self, const char* data, std::size_t size) noexcept
    {
        Store(self, &Reply::message, data, size);
    }
    void ThrowIfIncomplete() const
    {
        if (outOfMemory)
            throw HttpError(HttpError::Kind::Other, "out of memory");
    }
};

const NetworkModuleTable& RequireModule()
{
    const NetworkModuleTable* module = NetworkModule();
    if (module == nullptr)
        throw HttpError(Kind::Other, "the network module could not be loaded");
    return *module;
}

[[noreturn]] void Rethrow(const NetworkFailure& failure, const Reply& reply)
{
    reply.ThrowIfIncomplete();
    const bool known = failure.kind >= static_cast<int>(Kind::Resolve) &&
                       failure.kind <= static_cast<int>(Kind::Other);
    throw HttpError(known ? static_cast<Kind>(failure.kind) : Kind::Other, reply.message,
                    failure.status);
}

// The test seam's hook, called by the module; nothing may be thrown back into it.
int RunConnectedHook(void* hook) noexcept
{
    try {
        (*static_cast<const std::function<void()>*>(hook))();
        return 0;
    } catch (...) {
        return 1;
    }
}

} // namespace

std::string HostHeaderValue(const std::string& url)
{
    const NetworkModuleTable& module = RequireModule();
    Reply reply;
    NetworkFailure failure{};
    if (module.hostHeaderValue(url.c_str(), &reply, &Reply::OnValue, &Reply::OnMessage, &failure) ==
        0)
        Rethrow(failure, reply);
    reply.ThrowIfIncomplete();
    return std::move(reply.value);
}

HttpClient::HttpClient() : HttpClient(HttpLimits{}) {}

HttpClient::HttpClient(HttpLimits limits) : limits_(std::move(limits)) {}

HttpClient::~HttpClient() = default;

std::u16string HttpClient::Get(const std::string& url, const std::atomic<bool>* cancel)
{
    const NetworkModuleTable& module = RequireModule();
    const NetworkHttpLimits limits{
        limits_.connectTimeout.count(),
        limits_.totalTimeout.count(),
        limits_.maxBodyBytes,
        limits_.abstractUnixSocket.c_str(),
        limits_.onUnixConnected ? &RunConnectedHook : nullptr,
        const_cast<std::function<void()>*>(&limits_.onUnixConnected),
    };
    Reply reply;
    NetworkFailure failure{};
    if (module.httpGet(&limits, url.c_str(), cancel, &reply, &Reply::OnText, &Reply::OnMessage,
                       &failure) == 0)
        Rethrow(failure, reply);
    reply.ThrowIfIncomplete();
    return std::move(reply.text);
}
