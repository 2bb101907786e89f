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

namespace {

struct CheckRequest
{
    ProxyProtocol protocol;
    std::string checkUrl;
    CheckLimits limits;
    std::vector<ProxyEntry> entries;

    Frame Encoded() const
    {
        FrameWriter request(FrameType::CheckStart);
        request.I32(static_cast<std::int32_t>(protocol))
            .Text(checkUrl)
            .I64(limits.connectTimeout.count())
            .I64(limits.totalTimeout.count())
            .U64(limits.maxConcurrent)
            .U64(entries.size());
        for (const ProxyEntry& entry : entries)
            request.Text(entry.host).U16(entry.port);
        return request.Take();
    }
};

} // namespace

struct ProxyChecker::Run
{
    ResultHandler onResult;
    FinishedHandler onFinished;
    std::size_t count = 0;

    std::mutex moduleMutex; // the reader starts and ends the module while Stop() may kill it
    std::unique_ptr<NetworkModuleProcess> module;

    std::thread reader;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    std::atomic<std::thread::id> readerId{}; // set by the reader itself, first thing

    ~Run()
    {
        if (reader.joinable())
            reader.join();
    }

    // Starts the module and hands it the check; what to report for the entries otherwise.
    CheckFailure StartModule(const Frame& request)
    {
        std::string error;
        std::unique_ptr<NetworkModuleProcess> started = NetworkModuleProcess::Start(error);
        if (!started)
            return CheckFailure::NoNetworkModule;
        if (!started->Send(request))
            return CheckFailure::NetworkError;
        const std::lock_guard lock(moduleMutex);
        module = std::move(started);
        if (stopRequested)
            module->Kill();                // Stop() came while it started
        return CheckFailure::NetworkError; // for entries it leaves unanswered
    }

    // The reader thread: the module's results to the handlers.
    void Read(const Frame& request) noexcept
    {
        readerId = std::this_thread::get_id();
        // Entries left unanswered: all of them without a module, the rest when it ended early.
        const CheckFailure unanswered = StartModule(request);
        std::vector<bool> answered(count, false);
        bool finished = false;
        if (module) {
            Frame frame;
            while (!finished && !stopRequested &&
                   module->Receive(frame, -1) == ReceiveStatus::Received) {
                FrameReader in(frame);
                if (frame.type == FrameType::Finished) {
                    finished = true; // whether it was stopped is known here: only Stop() stops it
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

    // The module starts on the reader, so that Start() returns at once.
    run.reader = std::thread(
        [&run, request = CheckRequest{protocol, checkUrl_, limits_, std::move(entries)}] {
            run.Read(request.Encoded());
        });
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
