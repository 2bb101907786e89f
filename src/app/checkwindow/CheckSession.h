// Runs one ProxyChecker for the GUI: the engine's handlers run on its worker thread and only
// fill a buffer; the results reach the GUI thread through a queued signal and leave here in
// batches, at most one batch per kBatchInterval, so that 100,000 results never mean 100,000
// model updates.
#pragma once

#include "CheckResult.h"
#include "ProxyChecker.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a check asks, fixed when it starts.
struct CheckSetup
{
    std::string checkUrl;
    CheckLimits limits;
    CheckOptions options;
};

class CheckSession : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kBatchInterval{50};

    CheckSession(std::string checkUrl, CheckLimits limits, QObject* parent = nullptr);
    ~CheckSession() override; // stops a running check

    // Taken by the next Start(); a running check keeps what it started with.
    void SetSetup(CheckSetup setup);

    // Starts checking; a running check is stopped first and nothing of it arrives any more.
    void Start(ProxyProtocol protocol, std::vector<ProxyEntry> entries);
    // Ends the check: the results already found arrive, then finished(true), or finished(false)
    // when every result had arrived already. Does nothing when no check runs.
    void Stop();
    bool Running() const { return running_; }

signals:
    // On the GUI thread: the next results, in the order they came.
    void resultsArrived(const std::vector<CheckResult>& results);
    // On the GUI thread, once per check, after its last results.
    void finished(bool stopped);

    // From the worker thread to this object's thread only (queued connections).
    void resultsPending(quint64 generation);
    void engineFinished(quint64 generation, bool stopped);

private:
    void OnResultsPending(quint64 generation);
    void OnEngineFinished(quint64 generation, bool stopped);
    void Deliver();

    std::unique_ptr<ProxyChecker> checker_;
    std::optional<CheckSetup> nextSetup_;
    QTimer batchTimer_;
    bool running_ = false;

    std::mutex mutex_; // guards the three below against the worker thread
    quint64 generation_ = 0;
    std::vector<CheckResult> buffer_;
    std::optional<bool> engineStopped_; // how the engine said the check ended, once it has
};
