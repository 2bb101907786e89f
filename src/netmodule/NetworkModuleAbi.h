// The one boundary between the program and its network module (everything that links libcurl):
// a table of plain functions, reached through a single exported C entry point. Nothing is thrown
// across it; failures come back as data. Both sides are built from this header, and any change
// to it raises the version.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define QUILLBOX_NETWORK_EXPORT __declspec(dllexport)
#else
#define QUILLBOX_NETWORK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

enum
{
    kNetworkModuleAbiVersion = 1
};

// The entry point's name, for QLibrary::resolve.
#define QUILLBOX_NETWORK_ENTRY "quillbox_network_module"

// Receivers of text the module hands back; context is the caller's.
typedef void (*NetworkBytesSink)(void* context, const char* data, std::size_t size);
typedef void (*NetworkText16Sink)(void* context, const char16_t* data, std::size_t size);

// A failed call: kind is the number of an HttpError::Kind, status the HTTP status (or 0); the
// message went to the call's message sink.
struct NetworkFailure
{
    int kind;
    long status;
};

struct NetworkHttpLimits
{
    std::int64_t connectTimeoutMs;
    std::int64_t totalTimeoutMs;
    std::size_t maxBodyBytes;
    const char* abstractUnixSocket;        // "" for none (test seam)
    int (*onUnixConnected)(void* context); // null for none; non-zero aborts
    void* onUnixConnectedContext;
};

struct NetworkCheckLimits
{
    std::int64_t connectTimeoutMs;
    std::int64_t totalTimeoutMs;
    std::size_t maxConcurrent;
};

struct NetworkProxyEntry
{
    const char* host;
    std::size_t hostSize;
    std::uint16_t port;
    const char16_t* type;
    std::size_t typeSize;
    const char16_t* location;
    std::size_t locationSize;
};

// One CheckResult: failure is the number of a CheckFailure.
struct NetworkCheckResult
{
    std::size_t index;
    int failure;
    long targetStatus;
    long latencyMs;
};

typedef void (*NetworkResultHandler)(void* context, const NetworkCheckResult* result);
typedef void (*NetworkFinishedHandler)(void* context, int stopped);

struct NetworkModuleTable
{
    unsigned abiVersion; // kNetworkModuleAbiVersion of the module
    std::size_t size;    // sizeof(NetworkModuleTable) of the module

    // HttpClient::Get. Returns 1 with the page text given to onText, or 0 with failure set and
    // the message given to onMessage.
    int (*httpGet)(const NetworkHttpLimits* limits, const char* url,
                   const std::atomic<bool>* cancel, void* context, NetworkText16Sink onText,
                   NetworkBytesSink onMessage, NetworkFailure* failure);
    // HostHeaderValue, the same way.
    int (*hostHeaderValue)(const char* url, void* context, NetworkBytesSink onValue,
                           NetworkBytesSink onMessage, NetworkFailure* failure);

    // A ProxyChecker of the module; null when it could not be made.
    void* (*checkerCreate)(const char* checkUrl, const NetworkCheckLimits* limits);
    void (*checkerDestroy)(void* checker);
    // ProxyChecker::Start: the entries are copied before it returns; the handlers run on the
    // worker thread with context until the finished handler has returned. Returns 0 when the
    // check could not start (nothing will be called then).
    int (*checkerStart)(void* checker, int protocol, const NetworkProxyEntry* entries,
                        std::size_t count, void* context, NetworkResultHandler onResult,
                        NetworkFinishedHandler onFinished);
    void (*checkerStop)(void* checker);
    int (*checkerRunning)(const void* checker);
};

// The module's table when it speaks frontAbiVersion, else null.
typedef const NetworkModuleTable* (*NetworkModuleEntry)(unsigned frontAbiVersion);

} // extern "C"
