// ProxyChecker in the program: each check runs in a network module process of its own, started
// for it and ended with it. A thread here reads the module's results and calls the handlers.
// Without a module that thread reports every entry as failed for that reason, and entries the
// module left unanswered (it ended early) as network errors, so a check always ends the way the
// engine's does.
#include "NetworkModuleProcess.h"
#include "ProxyChecker.h"

#include <QtGlobal>
#include <algorithm>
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
    CheckOptions options;
    std::vector<ProxyEntry> entries;

    Frame Encoded() const
    {
        FrameWriter request(FrameType::CheckStart);
        request.I32(static_cast<std::int32_t>(protocol))
            .Text(checkUrl)
            .I64(limits.connectTimeout.count())
            .I64(limits.totalTimeout.count())
            .U64(limits.maxConcurrent)
            .Text(options.expect)
            .Text(options.httpsUrl)
            .U8(options.detectType ? 1 : 0)
            .Text(options.testCaFile)
            .Text(options.judgeUrl)
            .U64(entries.size());
        for (const ProxyEntry& entry : entries)
            request.Text(entry.host).U16(entry.port).Text(entry.user).Text(entry.password);
        return request.Take();
    }
};

} // namespace

struct ProxyChecker::Run
{
    ResultHandler onResult;
    FinishedHandler onFinished;
    std::size_t count = 0;

    // The module is here from its start to its end, so that Stop() can kill it whatever it does;
    // the lock is never held while anyone waits on the module.
    std::mutex moduleMutex;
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

    // Starts the module and makes it known to Stop(); null when it cannot be started.
    NetworkModuleProcess* SpawnModule()
    {
        std::string error;
        std::unique_ptr<NetworkModuleProcess> spawned = NetworkModuleProcess::Spawn(error);
        if (!spawned) {
            qWarning("quillbox: network module not started: %s", error.c_str());
            return nullptr;
        }
        const std::lock_guard lock(moduleMutex);
        module = std::move(spawned);
        if (stopRequested)
            module->Kill(); // Stop() came while it started
        return module.get();
    }

    // Reads the module's results into the handlers until it has answered the check, failed, gone
    // quiet for longer than one check of a proxy can take, or Stop() came. Marks what arrived.
    // True when the module said it was done, with what its judge found of the user in end.
    bool ReadResults(NetworkModuleProcess& checking, const CheckLimits& limits,
                     std::vector<bool>& answered, CheckEnd& end)
    {
        // With at least one check running, the next result comes within one check's time-out.
        const auto quietAtMost = limits.totalTimeout + std::chrono::seconds(5);
        for (;;) {
            Frame frame;
            const ReceiveWait wait{std::chrono::steady_clock::now() + quietAtMost, &stopRequested};
            if (checking.Receive(frame, kCheckAnswerRules, wait) != ReceiveStatus::Received)
                return false;
            FrameReader in(frame);
            if (frame.type == FrameType::Finished) {
                in.U8(); // the module's word on stopping: see Read()
                end.ownAddress = in.Text();
                end.ownCountry = in.Text();
                if (in.complete())
                    return true;
                end = CheckEnd{};
                checking.Kill(); // not the module speaking: give it up
                return false;
            }
            CheckResult result;
            result.index = in.U64();
            const std::int32_t failure = in.I32();
            result.targetStatus = static_cast<long>(in.I64());
            result.latencyMs = static_cast<long>(in.I64());
            result.typeDetected = in.U8() != 0;
            const std::int32_t detected = in.I32();
            const std::int32_t https = in.I32();
            const std::int32_t anonymity = in.I32();
            result.exitAddress = in.Text();
            result.countryCode = in.Text();
            if (!in.complete()) {
                checking.Kill(); // not the module speaking: give it up
                return false;
            }
            const bool known = failure >= static_cast<int>(CheckFailure::None) &&
                               failure <= static_cast<int>(CheckFailure::NoNetworkModule);
            result.failure =
                known ? static_cast<CheckFailure>(failure) : CheckFailure::NetworkError;
            if (const std::optional<ProxyProtocol> protocol = ProxyProtocolOf(detected))
                result.detectedProtocol = *protocol;
            else
                result.typeDetected = false;
            const bool knownHttps = https >= static_cast<int>(HttpsSupport::NotChecked) &&
                                    https <= static_cast<int>(HttpsSupport::NetworkError);
            result.https =
                knownHttps ? static_cast<HttpsSupport>(https) : HttpsSupport::NetworkError;
            const bool knownAnonymity = anonymity >= static_cast<int>(Anonymity::NotJudged) &&
                                        anonymity <= static_cast<int>(Anonymity::Elite);
            result.anonymity =
                knownAnonymity ? static_cast<Anonymity>(anonymity) : Anonymity::Unknown;
            if (result.index >= count || answered[result.index]) {
                checking.Kill(); // not the module speaking: give it up
                return false;
            }
            answered[result.index] = true;
            onResult(result);
        }
    }

    // The reader thread: the module's results to the handlers.
    void Read(const Frame& request, const CheckLimits& limits) noexcept
    {
        readerId = std::this_thread::get_id();
        // Entries left unanswered: all of them without a module, the rest when it failed.
        CheckFailure unanswered = CheckFailure::NoNetworkModule;
        std::vector<bool> answered(count, false);
        CheckEnd end;
        bool finished = false;
        if (NetworkModuleProcess* checking = SpawnModule()) {
            std::string error;
            if (checking->AwaitGreeting(&stopRequested, error)) {
                unanswered = CheckFailure::NetworkError;
                finished = checking->Send(request) && ReadResults(*checking, limits, answered, end);
            } else if (!stopRequested) {
                qWarning("quillbox: network module not started: %s", error.c_str());
            }
            checking->End(); // still known to Stop(), which cuts a slow end short
            std::unique_ptr<NetworkModuleProcess> ending;
            {
                const std::lock_guard lock(moduleMutex);
                ending = std::move(module);
            }
        } // reaped here: it has ended
        std::size_t unansweredCount =
            static_cast<std::size_t>(std::count(answered.begin(), answered.end(), false));
        // Stopped: Stop() came before every entry had its result. A check that got every answer,
        // or that the module finished, is finished even when Stop() came at the same time.
        const auto stoppedEarly = [&] {
            return stopRequested && !finished && unansweredCount > 0;
        };
        for (std::size_t i = 0; i < count && !stoppedEarly(); ++i) {
            if (!answered[i]) {
                --unansweredCount;
                onResult(FailedCheck(i, unanswered));
            }
        }
        end.stopped = stoppedEarly();
        if (onFinished)
            onFinished(end);
        done = true;
    }
};

ProxyChecker::ProxyChecker(std::string checkUrl, CheckLimits limits, CheckOptions options)
    : checkUrl_(std::move(checkUrl)), limits_(limits), options_(std::move(options))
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
        [&run, request = CheckRequest{protocol, checkUrl_, limits_, options_, std::move(entries)}] {
            run.Read(request.Encoded(), request.limits);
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
