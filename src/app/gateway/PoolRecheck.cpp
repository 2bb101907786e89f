/*
 * Runs up to three checks side by side, one per proxy protocol that occurs among the upstreams,
 * and merges their outcome into one report. Start splits the list into groups, and each session's
 * results come back as indices into its own group. checked_ begins as the whole list and loses
 * what was never asked, working_ collects what passed, and running_ counts the sessions still
 * going; the last one to end emits finished().
 */
#include "PoolRecheck.h"

#include "CheckColumns.h"
#include "CheckSession.h"
#include "CheckWindows.h"

#include <QuillboxSettings.h>

using userconfig::GatewayUpstream;

struct PoolRecheck::Group
{
    ProxyProtocol protocol;
    std::vector<GatewayUpstream> upstreams;
    std::unique_ptr<CheckSession> session;
};

PoolRecheck::PoolRecheck(QObject* parent) : QObject(parent) {}

PoolRecheck::~PoolRecheck()
{
    GiveUp();
}

void PoolRecheck::GiveUp()
{
    // Nothing of a check given up arrives here any more, not even its end.
    for (const std::unique_ptr<Group>& group : groups_)
        group->session->disconnect(this);
    groups_.clear();
}

void PoolRecheck::Start(std::vector<GatewayUpstream> upstreams)
{
    GiveUp();
    running_ = 0;
    checked_ = upstreams;
    working_.clear();
    for (const ProxyProtocol protocol :
         {ProxyProtocol::Http, ProxyProtocol::Socks4, ProxyProtocol::Socks5}) {
        auto group = std::make_unique<Group>();
        group->protocol = protocol;
        for (const GatewayUpstream& upstream : upstreams)
            if (upstream.protocol == protocol)
                group->upstreams.push_back(upstream);
        if (group->upstreams.empty())
            continue;
        group->session =
            std::make_unique<CheckSession>(std::string(settings::CheckUrl), CheckLimits{});
        group->session->SetSetup(CheckSetupFromSettingsFile());
        // The unique_ptr moves into groups_ further down, but the Group it points to stays put, so
        // the lambdas may hold this reference as long as the session lives.
        Group& self = *group;
        connect(group->session.get(), &CheckSession::resultsArrived, this,
                [this, &self](const std::vector<CheckResult>& results) {
                    for (const CheckResult& result : results) {
                        if (result.index >= self.upstreams.size())
                            continue;
                        // Without the network module nothing was asked: no verdict.
                        if (result.failure == CheckFailure::NoNetworkModule)
                            std::erase_if(checked_, [&](const GatewayUpstream& upstream) {
                                return upstream.SameProxy(self.upstreams[result.index]);
                            });
                        if (!result.Working())
                            continue;
                        // A copy, so that whatever the check does not measure is carried over
                        // unchanged.
                        GatewayUpstream upstream = self.upstreams[result.index];
                        // Only as the protocol it was found working with.
                        if (WorkingProtocol(self.protocol, result) != self.protocol)
                            continue;
                        upstream.latencyMs = result.latencyMs;
                        upstream.https = userconfig::UpstreamHttpsOf(result.https);
                        upstream.anonymity = result.anonymity;
                        upstream.countryCode = result.countryCode;
                        working_.push_back(std::move(upstream));
                    }
                });
        connect(group->session.get(), &CheckSession::finished, this,
                [this, &self](bool) { OnGroupFinished(self); });
        // Same order as group->upstreams: a result's index is used to look up the upstream there.
        std::vector<ProxyEntry> entries;
        for (const GatewayUpstream& upstream : group->upstreams)
            entries.push_back(upstream.entry);
        groups_.push_back(std::move(group));
        // Counted before the session starts, so that its end finds itself in the count.
        ++running_;
        self.session->Start(protocol, std::move(entries));
    }
    // With no upstreams no session will ever end, so the report, with two empty lists, goes out
    // before Start returns.
    if (running_ == 0)
        emit finished(checked_, working_);
}

void PoolRecheck::OnGroupFinished(Group& /*group*/)
{
    if (--running_ == 0)
        emit finished(checked_, working_);
}
