/*
 * Carries a check across several threads. Start hands the entries to the orderer thread, which
 * sorts them and starts the engine; the engine's handlers fill buffer_ under mutex_ and signal
 * back to this object's thread, where Deliver moves the results on to arrived_ and the receivers.
 * Ended flushes the rest, passes arrived_ to the recorder thread and emits finished. Each Start
 * raises generation_, by which late results and queued signals of an earlier check are recognised
 * and dropped.
 */
#include "CheckSession.h"

#include "CheckHistoryFile.h"
#include "CheckOrder.h"
#include "ConfigPaths.h"
#include "GatewayPoolFile.h"
#include "OwnCountryFile.h"

#include <QtGlobal>
#include <utility>

namespace {

// Skips a thread that was never started, was moved from or is already joined, since join() would
// throw on it. Call it before assigning to a thread member: assigning over a joinable std::thread
// ends the program.
void Join(std::thread& thread)
{
    if (thread.joinable())
        thread.join();
}

// The order of the history and the gateway's pool as the files hold them now.
std::vector<std::size_t> OrderFromHistory(const std::vector<ProxyEntry>& entries,
                                          ProxyProtocol protocol)
{
    userconfig::CheckHistory history;
    std::string note;
    // Loading can succeed and still leave a note. Either way the trouble is only logged, and the
    // order is worked out from what was loaded.
    if (!userconfig::LoadCheckHistory(userconfig::CheckHistoryPath(), history, note) ||
        !note.empty())
        qWarning("quillbox: check history: %s", note.c_str());
    std::vector<userconfig::GatewayUpstream> pool;
    std::string error;
    if (!userconfig::LoadGatewayPool(userconfig::GatewayPoolPath(), pool, error))
        qWarning("quillbox: gateway pool: %s", error.c_str());
    return userconfig::CheckOrder(entries, protocol, history, pool, userconfig::NowUnixSeconds());
}

} // namespace

CheckSession::CheckSession(std::string checkUrl, CheckLimits limits, QObject* parent)
    : QObject(parent), checker_(std::make_unique<ProxyChecker>(std::move(checkUrl), limits))
{
    batchTimer_.setSingleShot(true);
    batchTimer_.setInterval(kBatchInterval);
    connect(&batchTimer_, &QTimer::timeout, this, &CheckSession::Deliver);
    // The signal is emitted on the engine's thread, while the timer may only be started from its
    // own; the queued connection makes the switch.
    connect(this, &CheckSession::resultsPending, this, &CheckSession::OnResultsPending,
            Qt::QueuedConnection);
    connect(this, &CheckSession::engineFinished, this, &CheckSession::OnEngineFinished,
            Qt::QueuedConnection);
}

CheckSession::~CheckSession()
{
    // The worker and the threads here must be gone before the buffer and the signals they use.
    StopEngine();
    // The orderer may itself be waiting for the previous recorder, so this can last until that
    // file is written.
    Join(orderer_);
    Join(recorder_);
}

void CheckSession::SetSetup(CheckSetup setup)
{
    nextSetup_ = std::move(setup);
}

// A check replaced here gets no finished signal, and its results do not reach the history; call
// Stop() first to keep them.
void CheckSession::Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries)
{
    quint64 generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_; // an order still being worked out starts nothing
        buffer_.clear();
        engineEnd_.reset();
        stopRequested_ = false;
    }
    // Reading the files is quick, but not a frame's work for a long history.
    Join(orderer_);
    // Only once the orderer is joined can nobody else start the engine, so checker_ can be stopped
    // and replaced here without checkerMutex_.
    checker_->Stop();
    if (nextSetup_) {
        checker_ = std::make_unique<ProxyChecker>(
            std::move(nextSetup_->checkUrl), nextSetup_->limits, std::move(nextSetup_->options));
        nextSetup_.reset();
    }
    batchTimer_.stop();
    running_ = true;
    protocol_ = protocol;
    // Shared and const, so a recorder still reading the previous list keeps it alive when a new
    // one takes its place.
    entries_ = std::make_shared<const std::vector<ProxyEntry>>(std::move(entries));
    arrived_.clear();
    // The last check's results are in the history before it is read for this one.
    orderer_ = std::thread([this, generation, protocol, entries = entries_,
                            recorder = std::move(recorder_)]() mutable {
        // The recorder was moved into this thread so that the wait for its file falls here and not
        // on the GUI thread.
        Join(recorder);
        StartInOrder(generation, protocol, *entries);
    });
}

void CheckSession::StartInOrder(quint64 generation, ProxyProtocol protocol,
                                const std::vector<ProxyEntry>& entries)
{
    auto order =
        std::make_shared<const std::vector<std::size_t>>(OrderFromHistory(entries, protocol));
    std::vector<ProxyEntry> ordered;
    ordered.reserve(order->size());
    for (std::size_t index : *order)
        ordered.push_back(entries[index]);

    // Held over both the test and the start. Otherwise a stop could fall between them, find no
    // engine to stop, and the check would begin afterwards.
    const std::lock_guard starting(checkerMutex_);
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || stopRequested_)
            return;
    }
    checker_->Start(
        protocol, std::move(ordered),
        [this, generation, order](const CheckResult& checked) {
            CheckResult result = checked;
            // With order {2, 0, 1} the engine's first entry is the list's third, so index 0
            // becomes 2.
            result.index = (*order)[checked.index]; // back to the list's own index
            bool first = false;
            {
                std::lock_guard lock(mutex_);
                if (generation != generation_)
                    return;
                first = buffer_.empty();
                buffer_.push_back(result);
            }
            // Only the result that finds the buffer empty signals; those after it wait for the
            // same delivery, which keeps the event queue short.
            if (first)
                emit resultsPending(generation);
        },
        [this, generation](const CheckEnd& end) {
            {
                std::lock_guard lock(mutex_);
                if (generation == generation_)
                    engineEnd_ = end;
            }
            emit engineFinished(generation, end.stopped);
        });
}

void CheckSession::StopEngine()
{
    // Either the orderer has started the check, which stops here, or it never will.
    const std::lock_guard stopping(checkerMutex_);
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    // mutex_ is released before this wait, because a handler still running needs it to finish.
    checker_->Stop(); // no result comes after this returns
}

void CheckSession::Stop()
{
    if (!running_)
        return;
    StopEngine();
    bool stopped = true;
    {
        std::lock_guard lock(mutex_);
        // The engine may have finished meanwhile.
        stopped = engineEnd_ ? engineEnd_->stopped : true;
    }
    // An engineFinished signal still in the queue is ignored later, since running_ is false by
    // then.
    Ended(stopped);
}

void CheckSession::OnResultsPending(quint64 generation)
{
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_)
            return;
    }
    // A timer already running is not restarted, as that would put the delivery off.
    if (!batchTimer_.isActive())
        batchTimer_.start();
}

void CheckSession::OnEngineFinished(quint64 generation, bool stopped)
{
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_)
            return;
    }
    if (!running_)
        return; // Stop() has reported it already
    Ended(stopped);
}

void CheckSession::Ended(bool stopped)
{
    // Cleared before any signal goes out, so receivers already see Running() as false. finished
    // comes last, when the results have been handed over, so a receiver can call Start() from it.
    running_ = false;
    batchTimer_.stop();
    Deliver();
    std::string ownCountry;
    {
        std::lock_guard lock(mutex_);
        if (engineEnd_)
            ownCountry = engineEnd_->ownCountry;
    }
    Record(std::move(ownCountry));
    emit finished(stopped);
}

void CheckSession::Deliver()
{
    std::vector<CheckResult> batch;
    {
        std::lock_guard lock(mutex_);
        // The swap keeps the lock short and lets the signal go out unlocked. It also empties the
        // buffer, so the next result signals again.
        batch.swap(buffer_);
    }
    if (batch.empty())
        return;
    arrived_.insert(arrived_.end(), batch.begin(), batch.end());
    emit resultsArrived(batch);
}

void CheckSession::Record(std::string ownCountry)
{
    if (arrived_.empty() && ownCountry.empty())
        return;
    Join(recorder_);
    recorder_ = std::thread([protocol = protocol_, entries = entries_,
                             results = std::move(arrived_), ownCountry = std::move(ownCountry)] {
        std::string error;
        // A check that only found the country skips the history. A successful write may still
        // leave a message, which is logged too.
        if (!results.empty() &&
            (!userconfig::RecordCheckResults(userconfig::CheckHistoryPath(), protocol, *entries,
                                             results, userconfig::NowUnixSeconds(), error) ||
             !error.empty()))
            qWarning("quillbox: check history: %s", error.c_str());
        // An unknown country (a private address, no judge) keeps the one found before.
        error.clear();
        if (!ownCountry.empty() &&
            !userconfig::SaveOwnCountry(userconfig::OwnCountryPath(), ownCountry, error))
            qWarning("quillbox: own country: %s", error.c_str());
    });
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    arrived_.clear();
}
