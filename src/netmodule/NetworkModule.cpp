// The network module: the real HttpClient and ProxyChecker behind the table of NetworkModuleAbi.h.
// Every function catches what the code below it throws and hands it back as data.
#include "HttpClient.h"
#include "NetworkModuleAbi.h"
#include "ProxyChecker.h"

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The message is passed as a view into the error, so the sink has to copy it before returning.
// Kind and status are already set when the sink runs.
void PutFailure(const HttpError& error, void* context, NetworkBytesSink onMessage,
                NetworkFailure* failure)
{
    failure->kind = static_cast<int>(error.kind());
    failure->status = error.status();
    const std::string_view message = error.what();
    onMessage(context, message.data(), message.size());
}

// Runs call() and turns whatever it throws into a failure of kind Other (or its own kind).
template <typename Call>
int Guarded(Call call, void* context, NetworkBytesSink onMessage, NetworkFailure* failure) noexcept
{
    // HttpError has to be caught first: it is itself a std::exception, and the next handler would
    // replace its kind with Other and lose its status. Since the function is noexcept, a sink that
    // throws from a handler ends the program.
    try {
        call();
        return 1;
    } catch (const HttpError& error) {
        PutFailure(error, context, onMessage, failure);
    } catch (const std::exception& error) {
        PutFailure(HttpError(HttpError::Kind::Other, error.what()), context, onMessage, failure);
    } catch (...) {
        PutFailure(HttpError(HttpError::Kind::Other, "unknown failure"), context, onMessage,
                   failure);
    }
    return 0;
}

// Rebuilds the limits as the module's own types, runs one Get with a client made for this call,
// and hands over the text while it is still alive; onText must copy it. The strings in the limits
// and the url must not be null.
int HttpGet(const NetworkHttpLimits* in, const char* url, const std::atomic<bool>* cancel,
            void* context, NetworkText16Sink onText, NetworkBytesSink onMessage,
            NetworkFailure* failure)
{
    return Guarded(
        [&] {
            HttpLimits limits;
            limits.connectTimeout = std::chrono::milliseconds(in->connectTimeoutMs);
            limits.totalTimeout = std::chrono::milliseconds(in->totalTimeoutMs);
            limits.maxBodyBytes = in->maxBodyBytes;
            limits.abstractUnixSocket = in->abstractUnixSocket;
            // The plain hook reports failure by number, so a non-zero result becomes an exception
            // inside the client's call. Hook and context are copied into the lambda, but what the
            // context points to must outlive the Get.
            if (in->onUnixConnected != nullptr) {
                limits.onUnixConnected = [hook = in->onUnixConnected,
                                          hookContext = in->onUnixConnectedContext] {
                    if (hook(hookContext) != 0)
                        throw std::runtime_error("the connected hook failed");
                };
            }
            HttpClient client(std::move(limits));
            const std::u16string text = client.Get(url, cancel);
            onText(context, text.data(), text.size());
        },
        context, onMessage, failure);
}

int HostHeader(const char* url, void* context, NetworkBytesSink onValue, NetworkBytesSink onMessage,
               NetworkFailure* failure)
{
    return Guarded(
        [&] {
            const std::string value = HostHeaderValue(url);
            onValue(context, value.data(), value.size());
        },
        context, onMessage, failure);
}

// No failure details cross here: whatever is thrown becomes null. A non-null result belongs to the
// caller, who gives it back through CheckerDestroy.
void* CheckerCreate(const char* checkUrl, const NetworkCheckLimits* in)
{
    try {
        CheckLimits limits;
        limits.connectTimeout = std::chrono::milliseconds(in->connectTimeoutMs);
        limits.totalTimeout = std::chrono::milliseconds(in->totalTimeoutMs);
        limits.maxConcurrent = in->maxConcurrent;
        return new ProxyChecker(checkUrl, limits);
    } catch (...) {
        return nullptr;
    }
}

// The delete runs in the module, which also made the object, so both use the same allocator. Null
// does nothing.
void CheckerDestroy(void* checker)
{
    delete static_cast<ProxyChecker*>(checker);
}

int CheckerStart(void* checker, int protocol, const NetworkProxyEntry* in, std::size_t count,
                 void* context, NetworkResultHandler onResult, NetworkFinishedHandler onFinished)
{
    try {
        // Host, type and location are copied by pointer and size, so they need no terminating zero
        // and the caller may free them after the call. The order is kept; with a count of 0, in is
        // never read.
        std::vector<ProxyEntry> entries(count);
        for (std::size_t i = 0; i < count; ++i) {
            entries[i].host.assign(in[i].host, in[i].hostSize);
            entries[i].port = in[i].port;
            entries[i].type.assign(in[i].type, in[i].typeSize);
            entries[i].location.assign(in[i].location, in[i].locationSize);
        }
        static_cast<ProxyChecker*>(checker)->Start(
            static_cast<ProxyProtocol>(protocol), std::move(entries),
            [context, onResult](const CheckResult& result) {
                // This struct lives on the stack for one call, so a handler that needs the result
                // later must copy it, not keep the pointer.
                const NetworkCheckResult out{result.index, static_cast<int>(result.failure),
                                             result.targetStatus, result.latencyMs};
                onResult(context, &out);
            },
            [context, onFinished](bool stopped) { onFinished(context, stopped ? 1 : 0); });
        return 1;
    } catch (...) {
        return 0;
    }
}

void CheckerStop(void* checker)
{
    static_cast<ProxyChecker*>(checker)->Stop();
}

int CheckerRunning(const void* checker)
{
    return static_cast<const ProxyChecker*>(checker)->Running() ? 1 : 0;
}

// The values are matched to the table's fields by position. CheckerDestroy and CheckerStop have
// the same signature, so swapping them would still compile and make a stop delete the checker.
constexpr NetworkModuleTable kTable{
    kNetworkModuleAbiVersion,
    sizeof(NetworkModuleTable),
    &HttpGet,
    &HostHeader,
    &CheckerCreate,
    &CheckerDestroy,
    &CheckerStart,
    &CheckerStop,
    &CheckerRunning,
};

} // namespace

// The C linkage keeps the exported name unmangled; it must stay equal to QUILLBOX_NETWORK_ENTRY,
// by which the loader looks it up.
extern "C" QUILLBOX_NETWORK_EXPORT const NetworkModuleTable*
quillbox_network_module(unsigned frontAbiVersion)
{
    // Only an exact match gets the table, so a newer module refuses an older program too. The
    // table is static: the caller frees nothing, but the pointer holds only while the module stays
    // loaded.
    return frontAbiVersion == kNetworkModuleAbiVersion ? &kTable : nullptr;
}
