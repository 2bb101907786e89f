// The gateway as the window and the tray see it: on or off, its address, its pool. Owns the pool
// (saved in $XDG_STATE_HOME/quillbox and checked again when the program starts) and the running
// gateway, which probes its upstreams itself. While it runs, the pool is kept at [gateway] keep
// upstreams that fit the selection: refilled from the list sources when it falls below half of
// that, at once when it is empty, and at least every [gateway] refresh_minutes. Lives on the GUI
// thread; the gateway's reports arrive here through queued calls.
#pragma once

#include "GatewayLink.h"
#include "GatewayPool.h"
#include "GatewaySelection.h"
#include "PoolRefill.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

class PoolRecheck;
class QFileSystemWatcher;

class GatewayController : public QObject
{
    Q_OBJECT

public:
    // The saved pool's check after a start.
    static constexpr std::chrono::seconds kStartRecheckDelay{2};
    // How long the direct routes wait after a change of their files, for the next ones.
    static constexpr std::chrono::milliseconds kDirectRefreshDelay{200};
    // A refill that left the pool below half of keep is tried again this soon (or after
    // refresh_minutes, when that is shorter): the sources may publish more by then. While the
    // pool is empty every client is turned away, so sooner (an unchanged list costs a 304).
    static constexpr std::chrono::minutes kRefillRetry{2};
    static constexpr std::chrono::seconds kEmptyRefillRetry{30};

    enum class State
    {
        Off,
        Starting,
        Running,
    };

    // Loads the saved pool and starts checking it again in the background.
    explicit GatewayController(QObject* parent = nullptr);
    ~GatewayController() override; // ends the gateway

    State CurrentState() const { return state_; }
    bool Running() const { return state_ == State::Running; }
    // The port it listens on while it runs (the one it was started with).
    quint16 Port() const { return port_; }
    // "127.0.0.1:18964 [::1]:18964" while it runs.
    QString Addresses() const { return addresses_; }
    const GatewayPool& Pool() const { return pool_; }
    // The upstreams the running gateway has, as it last reported.
    std::size_t UpstreamsInUse() const { return reportedPoolSize_; }
    // Connections the running gateway made to their targets itself, as it last reported.
    std::uint64_t DirectConnections() const { return reportedDirect_; }
    // The upstreams resting now (they carry nothing until a probe passes), as it last reported.
    const std::vector<userconfig::GatewayUpstream>& Resting() const { return resting_; }
    // Upstreams that carry traffic now: the pool less those resting.
    std::size_t InService() const;
    std::vector<userconfig::GatewayUpstream> InServiceUpstreams() const;
    bool Refilling() const { return refill_->Running(); }
    // When the next refill is due while the gateway runs (invalid while one runs or none is due).
    QDateTime NextRefill() const { return nextRefill_; }

    // Starts the gateway with the port and strategy of quillbox.conf (nothing when it runs).
    void TurnOn();
    // Ends the gateway (it ends within ChildProcess::kEndGrace; nothing when it does not run).
    void TurnOff();
    // 用作网关: those of these working proxies that quillbox.conf's [gateway] anonymity and
    // countries take join the pool (the rest leave it, if they were in), used says so, and the
    // gateway is turned on.
    void Use(const std::vector<userconfig::GatewayUpstream>& working);
    // A check ended: while the gateway runs, its working proxies join the pool as for Use.
    void CheckFound(const std::vector<userconfig::GatewayUpstream>& working);

    // Checks the pool again now, as at the start.
    void RecheckNow();
    // 立即补充上游: fetches the sources and checks them for the pool now, even when it is full
    // (then for one more upstream). Nothing while the gateway is off or a refill runs.
    void RefillNow();
    // Whether a check the user started runs: a refill gives way to it, and goes on after it.
    void SetUserCheckRunning(bool running);
    // Reads [gateway] direct and direct_countries (with the user's own country), and how the
    // pool is probed (the check address, health_seconds, give_up_minutes), again and hands them
    // to the running gateway when they changed. Done by itself when quillbox.conf or the saved
    // own country changes, and after every check.
    void RefreshDirectRoutes();

signals:
    void stateChanged();
    // The gateway could not start, or ended by itself (user-facing text).
    void failed(const QString& why);
    // The gateway runs and no upstream of the pool is in service (none left, or all resting);
    // a refill has started. Not told again until the pool has had upstreams again, nor when used
    // has just said why.
    void poolEmptied();
    // After Use: how many joined and why the others did not, e.g.
    // "12 个加入网关；5 个透明代理未加入。".
    void used(const QString& message, bool anyJoined);

private:
    void SetState(State state);
    void WatchDirectSources();
    // A check of `checked` found `working`: those of them that the [gateway] settings take join
    // the pool or take their new findings there, the rest of `checked` leave it.
    userconfig::GatewaySelection Select(const std::vector<userconfig::GatewayUpstream>& checked,
                                        const std::vector<userconfig::GatewayUpstream>& working);
    void SavePool() const;
    // Saves the pool and hands it to the running gateway.
    void PoolChanged();
    void OnListening(const QString& addresses);
    void OnFailed(const QString& why);
    void OnReport(const GatewayReport& report);
    void OnLost();
    void OnRechecked(const std::vector<userconfig::GatewayUpstream>& checked,
                     const std::vector<userconfig::GatewayUpstream>& working);
    // Those of the pool not resting, as the pool here stands.
    std::size_t PoolInService() const;
    // A refill when the pool has fewer than wanted in service (forced: at least one more).
    void Refill(bool forced);
    void OnRefillFound(const std::vector<userconfig::GatewayUpstream>& fitting);
    void OnRefillFinished(const RefillOutcome& outcome);
    // The next refill after delay (the refresh, or the retry of one that found too little).
    void ScheduleRefill(std::chrono::milliseconds delay);

    GatewayPool pool_;
    State state_ = State::Off;
    quint16 port_ = 0;
    QString addresses_;
    std::size_t reportedPoolSize_ = 0;
    std::size_t keep_ = 0;        // [gateway] keep, as quillbox.conf last said: each report asks it
    bool emptyTold_ = false;      // poolEmptied was emitted and the pool has stayed empty
    bool emptyExplained_ = false; // used has just said why the pool is empty: the next report
                                  // of an empty pool tells nothing more
    std::uint64_t reportedDirect_ = 0;
    std::unique_ptr<GatewayLink> link_;
    GatewayDirectRoutes sentDirect_; // what the running gateway was last given
    GatewayHealth sentHealth_;
    // Made when the gateway first starts: until then nothing reads the files it watches, and an
    // idle program keeps no inotify instance for them.
    QFileSystemWatcher* settingsWatcher_ = nullptr;
    QTimer directRefresh_;
    PoolRecheck* recheck_;
    std::vector<userconfig::GatewayUpstream> resting_;
    PoolRefill* refill_;
    QTimer refillTimer_;
    QDateTime nextRefill_;
    bool userCheckRunning_ = false;
    bool refillWaiting_ = false; // a refill gave way to the user's check
};
