/*
 * Tops up the pool in two phases: a worker thread fetches the sources, then up to three checks,
 * one per protocol, try the entries not in the pool. Start launches the thread, whose queued call
 * brings the lists to OnFetched; that merges them, shares out the transfer slots and launches the
 * checks, whose results pass through OnResults to found(). GiveUp raises generation_, which voids
 * calls still queued from an earlier run, and Finish reports the end.
 */
#include "PoolRefill.h"

#include "CheckColumns.h"
#include "CheckSession.h"
#include "CheckWindows.h"
#include "ConfigPaths.h"
#include "SourceAddress.h"
#include "SourceFetchFront.h"
#include "SourcesFile.h"

#include <QMetaObject>
#include <QtGlobal>
#include <QuillboxSettings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <numeric>
#include <thread>
#include <utility>

using userconfig::GatewayUpstream;

struct PoolRefill::Group
{
    ProxyProtocol protocol = ProxyProtocol::Http;
    std::vector<ProxyEntry> entries; // as handed to the check: its results' indices
    CheckSetup setup;
    std::size_t share = 0; // transfers at once
    std::unique_ptr<CheckSession> session;
};

struct PoolRefill::Fetch
{
    std::thread thread;
    std::atomic<bool> cancel = false;
    std::atomic<bool> done = false; // nothing more comes from it: joined at once
};

struct PoolRefill::KeptSource
{
    std::string etag;
    std::string lastModified;
    std::vector<SourceEntry> entries;
};

namespace {

// Protocol, host and port: what makes two entries the same proxy, as SourceEntryKey has it.
std::string AddressKey(ProxyProtocol protocol, const std::string& host, std::uint16_t port)
{
    std::string key(SchemeOf(protocol));
    key += "://";
    AppendHostPort(key, host, port);
    return key;
}

// The kind is part of the key, so one address listed under two kinds has two kept lists.
std::string KeptKey(ProxyProtocol kind, const std::string& location)
{
    return std::string(SchemeOf(kind)) + ' ' + location;
}

} // namespace

// Floors each check's proportional share, lifts zeros to one, then corrects the sum in one
// direction. With 10 slots for 100, 1 and 1 entries the floors are 9, 0 and 0, lifted to 9, 1 and
// 1; that is 11, so the largest gives one back: 8, 1, 1. With 10 slots for 5, 5 and 5 each gets 3,
// and the one left over goes to the first: 4, 3, 3.
std::vector<std::size_t> SplitRefillSlots(std::size_t available,
                                          const std::vector<std::size_t>& sizes)
{
    const std::size_t checks = sizes.size();
    std::vector<std::size_t> shares(checks, 0);
    available = std::max<std::size_t>(available, 1);
    // Two slots for three checks give 1, 1, 0: the zeros are at the end, which OnFetched relies on
    // when it stops at the first one.
    if (available < checks) {
        std::fill_n(shares.begin(), available, 1);
        return shares;
    }
    const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t(0));
    if (total <= available)
        return sizes;
    std::size_t given = 0;
    for (std::size_t i = 0; i < checks; ++i) {
        shares[i] = std::max<std::size_t>(1, available * sizes[i] / total);
        given += shares[i];
    }
    // The ones raised to one may have taken more than there is: from the largest share back.
    while (given > available) {
        // Never drops a share to zero: more was given than available, which is at least the number
        // of checks, so the largest is two or more.
        --*std::max_element(shares.begin(), shares.end());
        --given;
    }
    // What rounding left over goes, one by one, to the check with the most entries per slot.
    while (given < available) {
        std::size_t most = checks;
        // Compares entries per slot, sizes[i] / shares[i], by cross-multiplying, which keeps the
        // fractions integer division would lose. most == checks means no candidate yet; on a tie
        // the earlier check stays.
        for (std::size_t i = 0; i < checks; ++i) {
            if (shares[i] < sizes[i] &&
                (most == checks || sizes[i] * shares[most] > sizes[most] * shares[i]))
                most = i;
        }
        if (most == checks)
            break;
        ++shares[most];
        ++given;
    }
    return shares;
}

PoolRefill::PoolRefill(QObject* parent) : QObject(parent) {}

// The fetch threads use this object and their Fetch, so both must outlive them: hence the join
// here, where Start only tells them to end.
PoolRefill::~PoolRefill()
{
    GiveUp();
    for (const std::unique_ptr<Fetch>& fetch : fetches_)
        if (fetch->thread.joinable())
            fetch->thread.join(); // told to end: soon done
    groups_.clear();
}

void PoolRefill::GiveUp()
{
    // Queued calls carry the number they were made under and do nothing once it has moved on.
    ++generation_;
    for (const std::unique_ptr<Fetch>& fetch : fetches_)
        fetch->cancel = true;
    // The checks still running end here; what they found so far still goes into the history.
    for (const std::unique_ptr<Group>& group : groups_) {
        if (!group->session)
            continue;
        // Cut off first, so nothing Stop() may emit comes back here. The session itself stays in
        // groups_ until the next Start or the destructor.
        group->session->disconnect(this);
        group->session->Stop();
    }
    running_ = 0;
    phase_ = Phase::Idle;
}

void PoolRefill::Start(Request request)
{
    GiveUp();
    const quint64 generation = generation_;
    std::erase_if(fetches_, [](const std::unique_ptr<Fetch>& fetch) {
        if (!fetch->done)
            return false;
        // done is the thread's last write, so this join hardly waits.
        fetch->thread.join();
        return true;
    });
    groups_.clear();
    running_ = 0;
    waiting_ = 0;
    outcome_ = {};
    enough_ = false;
    request_ = std::move(request);
    taken_.clear();
    for (const GatewayUpstream& upstream : request_.inPool)
        taken_.insert(AddressKey(upstream.protocol, upstream.entry.host, upstream.entry.port));
    phase_ = Phase::Fetching;
    // Nothing to look for, yet finished() still comes, from the event loop after Start has
    // returned.
    if (request_.wanted == 0) {
        FinishSoon();
        return;
    }

    // As 一键获取 reads the file: the enabled sources, each with its mirrors.
    std::vector<SourceRequest> requests;
    asked_.clear();
    userconfig::SourcesFile file;
    std::string error;
    // On failure the model holds the defaults, which are not the user's: nothing is fetched.
    const bool read = file.LoadOrCreate(userconfig::SourcesPath(), error) !=
                      userconfig::SourcesFile::LoadOutcome::Failed;
    if (!read)
        qWarning("quillbox: sources file: %s", error.c_str());
    for (std::size_t i = 0; read && i < file.LineCount(); ++i) {
        const userconfig::SourceLine& line = file.Line(i);
        if (!line.isSource || !line.enabled)
            continue;
        std::vector<std::string> alternatives = userconfig::AlternativesOf(line.location);
        if (alternatives.empty())
            continue;
        SourceRequest& asked = requests.emplace_back();
        asked.kind = line.kind;
        asked.location = std::move(alternatives.front());
        asked.mirrors.assign(std::make_move_iterator(alternatives.begin() + 1),
                             std::make_move_iterator(alternatives.end()));
        // Made from the whole line, mirrors included, not from the address just moved out. asked_
        // stays parallel to requests, so a result's index finds its key.
        std::string key = KeptKey(line.kind, line.location);
        if (const auto kept = kept_.find(key); kept != kept_.end()) {
            asked.etag = kept->second->etag;
            asked.lastModified = kept->second->lastModified;
        }
        asked_.push_back(std::move(key));
    }
    outcome_.sources = requests.size();

    // The fetch blocks until every source is in: on a thread of its own, whose end comes back
    // here as a queued call that an earlier run's fetch cannot pass for its own.
    Fetch& fetch = *fetches_.emplace_back(std::make_unique<Fetch>());
    // The Fetch is on the heap, so the reference stays good when fetches_ grows.
    fetch.thread = std::thread([this, &fetch, generation, requests = std::move(requests)] {
        std::vector<SourceResult> results;
        FetchSourcesThroughModule(
            requests, SourceLimits{}, &fetch.cancel,
            [&](SourceResult&& result) { results.push_back(std::move(result)); });
        if (!fetch.cancel)
            QMetaObject::invokeMethod(
                this,
                [this, generation, results = std::move(results)]() mutable {
                    // Catches a run given up after the thread had already queued this call, when
                    // cancel was read too early to help.
                    if (generation == generation_)
                        OnFetched(results);
                },
                Qt::QueuedConnection);
        fetch.done = true;
    });
}

void PoolRefill::OnFetched(std::vector<SourceResult>& results)
{
    phase_ = Phase::Checking;
    // In the file's order, so that entries nobody knows yet are asked in the lists' order.
    std::sort(results.begin(), results.end(),
              [](const SourceResult& a, const SourceResult& b) { return a.index < b.index; });
    std::array<std::vector<ProxyEntry>, 3> byProtocol;
    // A copy of taken_, not taken_ itself: entries only listed must not count as taken, or
    // OnResults would drop each one that turns out to work.
    std::unordered_set<std::string> listed = taken_;
    const auto take = [&](const std::vector<SourceEntry>& entries) {
        for (const SourceEntry& entry : entries) {
            if (!listed.insert(AddressKey(entry.protocol, entry.host, entry.port)).second)
                continue;
            byProtocol[std::size_t(entry.protocol)].push_back({entry.host, entry.port,
                                                               TypeText(entry.protocol), u"",
                                                               entry.user, entry.password});
        }
    };
    for (SourceResult& result : results) {
        if (result.index >= asked_.size())
            continue;
        const std::string& key = asked_[result.index];
        const auto kept = kept_.find(key);
        // A kept list survives the failure, so the next run can ask with its validators again.
        if (!result.failure.empty()) {
            ++outcome_.failedSources;
            continue;
        }
        if (result.notModified) {
            ++outcome_.unchanged;
            if (kept == kept_.end())
                continue;
            take(kept->second->entries);
            if (!result.etag.empty())
                kept->second->etag = std::move(result.etag);
            if (!result.lastModified.empty())
                kept->second->lastModified = std::move(result.lastModified);
            continue;
        }
        take(result.entries);
        // Only a list that came with validators can be asked for conditionally: only its
        // entries are worth keeping.
        if (result.etag.empty() && result.lastModified.empty()) {
            if (kept != kept_.end())
                kept_.erase(kept);
            continue;
        }
        auto fresh = std::make_unique<KeptSource>();
        fresh->etag = std::move(result.etag);
        fresh->lastModified = std::move(result.lastModified);
        fresh->entries = std::move(result.entries);
        kept_[key] = std::move(fresh);
    }
    results.clear();

    const CheckSetup setup = CheckSetupFromSettingsFile();
    std::vector<std::size_t> sizes;
    for (const ProxyProtocol protocol :
         {ProxyProtocol::Http, ProxyProtocol::Socks4, ProxyProtocol::Socks5}) {
        std::vector<ProxyEntry>& entries = byProtocol[std::size_t(protocol)];
        if (entries.empty())
            continue;
        auto group = std::make_unique<Group>();
        group->protocol = protocol;
        group->entries = std::move(entries);
        group->setup = setup;
        sizes.push_back(group->entries.size());
        groups_.push_back(std::move(group));
    }
    if (groups_.empty()) {
        Finish(false);
        return;
    }
    const std::vector<std::size_t> shares = SplitRefillSlots(request_.parallel, sizes);
    // Stops at the first check without a slot and notes it in waiting_: shares 1, 1, 0 launch two
    // checks and leave waiting_ at 2 for OnGroupFinished.
    for (std::size_t i = 0; i < groups_.size() && shares[i] > 0; ++i) {
        Launch(*groups_[i], shares[i]);
        waiting_ = i + 1;
    }
}

void PoolRefill::Launch(Group& group, std::size_t share)
{
    // A later check inherits the slots of the one that ended, which may be more than it has
    // entries.
    group.share = std::min(share, group.entries.size());
    group.session = std::make_unique<CheckSession>(std::string(settings::CheckUrl), CheckLimits{});
    CheckSetup setup = group.setup;
    setup.limits.maxConcurrent = group.share;
    group.session->SetSetup(std::move(setup));
    connect(group.session.get(), &CheckSession::resultsArrived, this,
            [this, &group](const std::vector<CheckResult>& results) { OnResults(group, results); });
    connect(group.session.get(), &CheckSession::finished, this,
            [this, &group](bool) { OnGroupFinished(group); });
    ++running_;
    group.session->Start(group.protocol, group.entries);
}

void PoolRefill::OnResults(Group& group, const std::vector<CheckResult>& results)
{
    if (enough_)
        return;
    std::vector<GatewayUpstream> working;
    for (const CheckResult& result : results) {
        // Without the network module nothing was asked.
        if (result.index >= group.entries.size() || result.failure == CheckFailure::NoNetworkModule)
            continue;
        ++outcome_.checked;
        if (!result.Working())
            continue;
        // As the protocol it was found working with, which may be in the pool already.
        GatewayUpstream upstream{WorkingProtocol(group.protocol, result),
                                 group.entries[result.index],
                                 result.latencyMs,
                                 userconfig::UpstreamHttpsOf(result.https),
                                 result.anonymity,
                                 result.countryCode};
        // Looks up and marks in one step, for all groups: an entry listed as HTTP but found
        // working as SOCKS5 is keyed as SOCKS5, and dropped if the pool or another check already
        // has it so.
        if (!taken_.insert(AddressKey(upstream.protocol, upstream.entry.host, upstream.entry.port))
                 .second)
            continue;
        working.push_back(std::move(upstream));
    }
    std::vector<GatewayUpstream> fitting =
        userconfig::SelectGatewayUpstreams(working, request_.anonymity, request_.countries).joined;
    if (fitting.empty())
        return;
    // Cannot wrap: enough_ is set as soon as found reaches wanted. With 10 wanted, 8 found and 5
    // fitting, 2 are handed out.
    const std::size_t stillWanted = request_.wanted - outcome_.found;
    if (fitting.size() > stillWanted)
        fitting.resize(stillWanted);
    outcome_.found += fitting.size();
    if (outcome_.found >= request_.wanted) {
        enough_ = true;
        // Only queued here, so the found() below still comes before finished().
        FinishSoon();
    }
    emit found(fitting);
}

void PoolRefill::OnGroupFinished(Group& group)
{
    --running_;
    if (!enough_ && waiting_ < groups_.size()) {
        // Its slots go to the next check that waits for some.
        Launch(*groups_[waiting_++], std::max<std::size_t>(group.share, 1));
        return;
    }
    if (running_ == 0)
        FinishSoon();
}

void PoolRefill::FinishSoon()
{
    // Two of these may be queued, one when enough were found and one when the last check ends; the
    // first to run raises generation_ in Finish, so the other does nothing.
    QMetaObject::invokeMethod(
        this,
        [this, generation = generation_] {
            if (generation == generation_ && Running())
                Finish(false);
        },
        Qt::QueuedConnection);
}

void PoolRefill::Stop()
{
    if (Running())
        Finish(true);
}

void PoolRefill::Finish(bool stopped)
{
    // Makes the phase Idle first, so that Running() is false by the time finished() is delivered.
    GiveUp();
    outcome_.stopped = stopped;
    emit finished(outcome_);
}
