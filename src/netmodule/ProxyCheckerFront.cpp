// ProxyChecker in the program: each check runs in a network module process of its own, started
// for it and ended with it. A thread here reads the module's results and calls the handlers.
// Without a module that thread reports every entry as failed for that reason, and entries the
// module left unanswered (it ended early) as network errors, so a check always ends the way the
// engine's does.
#include "NetworkModuleProcess.h"
#include "ProxyChecker.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct ProxyChecker::Run
{
    ResultHandler onResult;
    FinishedHandler onFinished;
    std::size_t count = 0;

    std::mutex moduleMutex; // the reader ends the module while Stop() may kill it
    std::unique_ptr<NetworkModuleProcess> module;
    CheckFailure withoutModule = CheckFailure::NoNetworkModule;

    std::thread reader;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    std::atomic<std::thread::id> readerId{}; // set by the reader itself, first thing

    ~Run()
    {
        if (reader.joinable())
            reader.join();
    }

    void Read() noexcept
    {
        readerId = std::this_thread::get_id();
        std::vector<bool> answered(count, false);
        bool finished = false;
        // Entries left unanswered: all of them without a module, the rest when it ended early.
        const CheckFailure unanswered = module ? CheckFailure::NetworkError : withoutModule;
        if (module) {
            Frame frame;
            while (!finished && !stopRequested &&
                   module->Receive(frame, -1) == ReceiveStatus::Received) {
                FrameReader in(frame);
                if (frame.type == FrameType::Finished) {
                    finished = true; // stopped or not, as Stop() was asked here
                } else if (frame.type == FrameType::Result) {
                    CheckResult result;
                    result.index = in.U64();
                    const std::int32_t failure = in.I32();
                    result.targetStatus = static_cast<long>(in.I64());
                    result.latencyMs = static_cast<long>(in.I64());
                    const bool known = failure >= static_cast<int>(CheckFailure::None) &&
                                       failure <= static_cast<int>(CheckFailure::NoNetworkModule);
                    result.failure =
                        known ? static_cast<CheckFailure>(failure) : CheckFailure::NetworkError;
                    if (!in.complete() || result.index >= count || answered[result.index])
                        break; // not the module speaking: give it up
                    answered[result.index] = true;
                    onResult(result);
                } else {
                    break;
                }
            }
            const std::lock_guard lock(moduleMutex);
            module.reset(); // hangs up (or, mid-check, kills) and reaps it
        }
        for (std::size_t i = 0; i < count && !finished && !stopRequested; ++i) {
            if (!answered[i])
                onResult(CheckResult{i, unanswered, 0, -1});
        }
        if (onFinished)
            onFinished(stopRequested);
        done = true;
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
    run.count = entries.size();

    std::string error;
    run.module = NetworkModuleProcess::Start(error);
    if (run.module) {
        FrameWriter request(FrameType::CheckStart);
        request.I32(static_cast<std::int32_t>(protocol))
            .Text(checkUrl_)
            .I64(limits_.connectTimeout.count())
            .I64(limits_.totalTimeout.count())
            .U64(limits_.maxConcurrent)
            .U64(entries.size());
        for (const ProxyEntry& entry : entries)
            request.Text(entry.host).U16(entry.port);
        entries = {};
        if (!run.module->Send(request.Take())) {
            run.module.reset();
            run.withoutModule = CheckFailure::NetworkError;
        }
    }
    run.reader = std::thread([&run] { run.Read(); });
}

void ProxyChecker::Stop()
{
    if (!run_)
        return;
    run_->stopRequested = true;
    {
        const std::lock_guard lock(run_->moduleMutex);
        if (run_->module)
            run_->module->Kill(); // the reader sees the hang-up at once
    }
    // From a handler on the reader itself: it ends after the handler returns.
    if (run_->readerId == std::this_thread::get_id())
        return;
    if (run_->reader.joinable())
        run_->reader.join();
}

bool ProxyChecker::Running() const
{
    return run_ && !run_->done;
}
