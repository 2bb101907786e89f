// ProxyChecker in the program: the check runs in the network module, whose worker thread calls
// the handlers through the plain functions below. Without a module, a thread of its own reports
// every entry as failed for that reason, so a check always ends the way the engine's does.
#include "NetworkModuleLoader.h"
#include "ProxyChecker.h"

#include <atomic>
#include <thread>
#include <utility>

struct ProxyChecker::Run
{
    ResultHandler onResult;
    FinishedHandler onFinished;

    const NetworkModuleTable* module = nullptr;
    void* checker = nullptr; // the module's engine
    bool onModule = false;   // the check runs there

    // The check without the engine.
    std::thread fallback;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    std::atomic<std::thread::id> worker{}; // set by the fallback thread itself, first thing

    ~Run()
    {
        if (checker != nullptr)
            module->checkerDestroy(checker); // stops the check and waits for its thread
        if (fallback.joinable())
            fallback.join();
    }

    // Called by the module on its worker thread; a handler that throws ends the program, as it
    // does on the engine's own thread.
    static void OnResult(void* self, const NetworkCheckResult* in) noexcept
    {
        CheckResult result;
        result.index = in->index;
        const bool known = in->failure >= static_cast<int>(CheckFailure::None) &&
                           in->failure <= static_cast<int>(CheckFailure::NoNetworkModule);
        result.failure =
            known ? static_cast<CheckFailure>(in->failure) : CheckFailure::NetworkError;
        result.targetStatus = in->targetStatus;
        result.latencyMs = in->latencyMs;
        static_cast<Run*>(self)->onResult(result);
    }
    static void OnFinished(void* self, int stopped) noexcept
    {
        if (const FinishedHandler& handler = static_cast<Run*>(self)->onFinished)
            handler(stopped != 0);
    }

    void FailEveryEntry(std::size_t count, CheckFailure failure)
    {
        fallback = std::thread([this, count, failure]() noexcept {
            worker = std::this_thread::get_id();
            for (std::size_t i = 0; i < count && !stopRequested; ++i)
                onResult(CheckResult{i, failure, 0, -1});
            if (onFinished)
                onFinished(stopRequested);
            done = true;
        });
    }
};

ProxyChecker::ProxyChecker(std::string checkUrl, CheckLimits limits)
    : checkUrl_(std::move(checkUrl)), limits_(limits)
{}

ProxyChecker::~ProxyChecker()
{
    Stop();
}

void ProxyChecker::Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries,
                         ResultHandler onResult, FinishedHandler onFinished)
{
    Stop();
    run_.reset(); // the last check's handlers go only after its thread has ended
    // In place before any handler runs: a handler may call Stop() at once.
    run_ = std::make_unique<Run>();
    Run& run = *run_;
    run.onResult = std::move(onResult);
    run.onFinished = std::move(onFinished);

    run.module = NetworkModule();
    if (run.module == nullptr) {
        run.FailEveryEntry(entries.size(), CheckFailure::NoNetworkModule);
        return;
    }
    const NetworkCheckLimits limits{limits_.connectTimeout.count(), limits_.totalTimeout.count(),
                                    limits_.maxConcurrent};
    run.checker = run.module->checkerCreate(checkUrl_.c_str(), &limits);
    std::vector<NetworkProxyEntry> handedOver;
    handedOver.reserve(entries.size());
    for (const ProxyEntry& entry : entries)
        handedOver.push_back({entry.host.data(), entry.host.size(), entry.port, entry.type.data(),
                              entry.type.size(), entry.location.data(), entry.location.size()});
    run.onModule = run.checker != nullptr;
    if (run.onModule &&
        run.module->checkerStart(run.checker, static_cast<int>(protocol), handedOver.data(),
                                 handedOver.size(), &run, &Run::OnResult, &Run::OnFinished) == 0)
        run.onModule = false; // nothing was called: the check did not start
    if (!run.onModule)
        run.FailEveryEntry(entries.size(), CheckFailure::NetworkError);
}

void ProxyChecker::Stop()
{
    if (!run_)
        return;
    if (run_->onModule) {
        run_->module->checkerStop(run_->checker); // from a handler, it only asks
        return;
    }
    run_->stopRequested = true;
    // From a handler on the fallback thread itself: the loop ends after the handler returns.
    if (run_->worker == std::this_thread::get_id())
        return;
    if (run_->fallback.joinable())
        run_->fallback.join();
}

bool ProxyChecker::Running() const
{
    if (!run_)
        return false;
    return run_->onModule ? run_->module->checkerRunning(run_->checker) != 0 : !run_->done;
}
