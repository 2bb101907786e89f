#include "CheckSession.h"

#include <utility>

CheckSession::CheckSession(std::string checkUrl, CheckLimits limits, QObject* parent)
    : QObject(parent), checker_(std::make_unique<ProxyChecker>(std::move(checkUrl), limits))
{
    batchTimer_.setSingleShot(true);
    batchTimer_.setInterval(kBatchInterval);
    connect(&batchTimer_, &QTimer::timeout, this, &CheckSession::Deliver);
    connect(this, &CheckSession::resultsPending, this, &CheckSession::OnResultsPending,
            Qt::QueuedConnection);
    connect(this, &CheckSession::engineFinished, this, &CheckSession::OnEngineFinished,
            Qt::QueuedConnection);
}

CheckSession::~CheckSession()
{
    // The worker must be gone before the buffer and the signals it uses.
    checker_->Stop();
}

void CheckSession::SetSetup(CheckSetup setup)
{
    nextSetup_ = std::move(setup);
}

void CheckSession::Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries)
{
    checker_->Stop();
    if (nextSetup_) {
        checker_ = std::make_unique<ProxyChecker>(
            std::move(nextSetup_->checkUrl), nextSetup_->limits, std::move(nextSetup_->options));
        nextSetup_.reset();
    }
    batchTimer_.stop();
    quint64 generation = 0;
    {
        std::lock_guard lock(mutex_);
        buffer_.clear();
        engineStopped_.reset();
        generation = ++generation_;
    }
    running_ = true;
    checker_->Start(
        protocol, std::move(entries),
        [this, generation](const CheckResult& result) {
            bool first = false;
            {
                std::lock_guard lock(mutex_);
                if (generation != generation_)
                    return;
                first = buffer_.empty();
                buffer_.push_back(result);
            }
            if (first)
                emit resultsPending(generation);
        },
        [this, generation](bool stopped) {
            {
                std::lock_guard lock(mutex_);
                if (generation == generation_)
                    engineStopped_ = stopped;
            }
            emit engineFinished(generation, stopped);
        });
}

void CheckSession::Stop()
{
    if (!running_)
        return;
    checker_->Stop(); // no result comes after this returns
    running_ = false;
    batchTimer_.stop();
    Deliver();
    bool stopped = true;
    {
        std::lock_guard lock(mutex_);
        stopped = engineStopped_.value_or(true); // the engine may have finished meanwhile
    }
    emit finished(stopped);
}

void CheckSession::OnResultsPending(quint64 generation)
{
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_)
            return;
    }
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
    running_ = false;
    batchTimer_.stop();
    Deliver();
    emit finished(stopped);
}

void CheckSession::Deliver()
{
    std::vector<CheckResult> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(buffer_);
    }
    if (!batch.empty())
        emit resultsArrived(batch);
}
