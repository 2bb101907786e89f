// Refills the gateway's pool from the list sources, in the background: fetches every enabled
// source (conditional requests: an unchanged list costs one 304 and its last entries are reused),
// then checks the entries that are not in the pool, known good first (CheckSession orders them by
// the check history and records the results there), with the check the user set up but at most
// `parallel` transfers at once in all. It stops as soon as `wanted` upstreams that fit the
// selection were found.
#pragma once

#include "GatewayPoolFile.h"
#include "GatewaySelection.h"

#include <QObject>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

struct CheckResult;
struct SourceResult;

// What one refill did.
struct RefillOutcome
{
    std::size_t sources = 0;       // enabled sources asked
    std::size_t unchanged = 0;     // of them, those whose list had not changed (their last used)
    std::size_t failedSources = 0; // of them, those that failed
    std::size_t checked = 0;       // entries checked
    std::size_t found = 0;         // fitting upstreams handed out by found()
    bool stopped = false;          // Stop() ended it before it was done
};

class PoolRefill : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        std::size_t wanted = 0;                          // fitting upstreams still wanted
        std::vector<userconfig::GatewayUpstream> inPool; // never checked again here
        // The selection, as GatewaySettings has it.
        userconfig::GatewayAnonymity anonymity = userconfig::GatewayAnonymity::Anonymous;
        userconfig::CountryFilter countries;
        // Transfers at once in all: min([gateway] refill_parallel, [check] parallel).
        std::size_t parallel = 256;
    };

    explicit PoolRefill(QObject* parent = nullptr);
    ~PoolRefill() override; // a running refill stops and reports nothing

    // A running refill is given up first, as by the destructor: it reports nothing more.
    void Start(Request request);
    // Ends a running refill now: finished(), with stopped set, before this returns. Does nothing
    // when none runs.
    void Stop();
    bool Running() const { return phase_ != Phase::Idle; }

signals:
    // As they are found, in batches: working upstreams that fit the selection (with latency,
    // HTTPS, anonymity, country as the check found them), ready for GatewayPool::Join. Never more
    // than `wanted` in all.
    void found(const std::vector<userconfig::GatewayUpstream>& fitting);
    // Once per Start (not for one given up by the next Start or the destructor): what the
    // refill did.
    void finished(const RefillOutcome& outcome);

private:
    enum class Phase
    {
        Idle,
        Fetching,
        Checking,
    };
    struct Group;      // the check of one protocol's entries
    struct KeptSource; // a source's last validators and entries
    struct Fetch;      // a thread fetching the sources

    void OnFetched(std::vector<SourceResult>& results);
    void Launch(Group& group, std::size_t share);
    void OnResults(Group& group, const std::vector<CheckResult>& results);
    void OnGroupFinished(Group& group);
    // Finishes from the event loop, never from inside a check's own signal.
    void FinishSoon();
    void Finish(bool stopped);
    // Ends the run without a word: nothing of it arrives here any more.
    void GiveUp();

    quint64 generation_ = 0; // a queued call of an earlier run does nothing
    Phase phase_ = Phase::Idle;
    Request request_;
    RefillOutcome outcome_;
    bool enough_ = false; // `wanted` were found: the rest of the results do not count

    // By the source's kind and address; only the GUI thread touches them.
    std::map<std::string, std::unique_ptr<KeptSource>> kept_;
    std::vector<std::string> asked_; // the kept key of each source of this run
    // The last run's fetch last; those before it were told to end, and are joined once they
    // have (or by the destructor), never waited for on the GUI thread.
    std::vector<std::unique_ptr<Fetch>> fetches_;

    std::vector<std::unique_ptr<Group>> groups_;
    std::size_t running_ = 0;               // checks not ended yet
    std::size_t waiting_ = 0;               // the first group still waiting for slots
    std::unordered_set<std::string> taken_; // in the pool or already seen working in this run
};

// How a refill's slots are shared among its checks, one per protocol, of `sizes` entries each
// (none empty): in proportion to the entries, each at least one, all together at most `available`
// and no check more than its entries. With fewer slots than checks, those past the slots get
// none and wait until one ends.
std::vector<std::size_t> SplitRefillSlots(std::size_t available,
                                          const std::vector<std::size_t>& sizes);
