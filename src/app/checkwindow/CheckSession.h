// Runs one ProxyChecker for the GUI: the engine's handlers run on its worker thread and only
// fill a buffer; the results reach the GUI thread through a queued signal and leave here in
// batches, at most one batch per kBatchInterval, so that 100,000 results never mean 100,000
// model updates.
//
// The engine gets the entries in the order of the check history (known good first, known dead
// last; see CheckOrder.h), worked out on a thread of its own that then starts the engine, since
// the history may hold tens of thousands of records; the results leave here with the list's own
// indices. Each check's results
// go into the history when it ends, also on a thread of its own, and with them the user's own
// country, when the judge's direct answer told it (for [gateway] direct_countries = own).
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
#include <thread>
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
    // On the orderer: the entries in the history's order to the engine, unless the check was
    // stopped or started anew meanwhile.
    void StartInOrder(quint64 generation, ProxyProtocol protocol,
                      const std::vector<ProxyEntry>& entries);
    void StopEngine();
    void OnResultsPending(quint64 generation);
    void OnEngineFinished(quint64 generation, bool stopped);
    void Deliver();
    void Ended(bool stopped);
    void Record(std::string ownCountry);

    std::unique_ptr<ProxyChecker> checker_;
    std::optional<CheckSetup> nextSetup_;
    QTimer batchTimer_;
    bool running_ = false;

    // The check being run, as the list gives it, and what of it has arrived.
    ProxyProtocol protocol_ = ProxyProtocol::Http;
    std::shared_ptr<const std::vector<ProxyEntry>> entries_;
    std::vector<CheckResult> arrived_;
    std::thread orderer_;  // works out the order of the check starting
    std::thread recorder_; // writes the last check's results to the history, its own country too

    // Held while the engine is started or stopped: the orderer starts it, the GUI thread stops it.
    std::mutex checkerMutex_;
    std::mutex mutex_; // guards the four below against the worker and the orderer
    quint64 generation_ = 0;
    std::vector<CheckResult> buffer_;
    std::optional<CheckEnd> engineEnd_; // how the engine said the check ended, once it has
    bool stopRequested_ = false;        // the check of this generation is not to start any more
};
