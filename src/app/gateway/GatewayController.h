// The gateway as the window and the tray see it: on or off, its address, its pool. Owns the pool
// (saved in $XDG_STATE_HOME/quillbox, checked again when the program starts and every ten minutes
// while the gateway runs) and the running gateway. Lives on the GUI thread; the gateway's reports
// arrive here through queued calls.
#pragma once

#include "GatewayLink.h"
#include "GatewayPool.h"
#include "GatewaySelection.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

class PoolRecheck;

class GatewayController : public QObject
{
    Q_OBJECT

public:
    // How often the pool is checked again while the gateway runs.
    static constexpr std::chrono::minutes kRecheckInterval{10};
    // The saved pool's check after a start.
    static constexpr std::chrono::seconds kStartRecheckDelay{2};
    // How long the direct routes wait after a change of their files, for the next ones.
    static constexpr std::chrono::milliseconds kDirectRefreshDelay{200};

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

    // Test seam: check the pool again now, as the timer would.
    void RecheckNow();
    // Reads [gateway] direct and direct_countries (with the user's own country) again and hands
    // them to the running gateway when they changed. Done by itself when quillbox.conf or the
    // saved own country changes, and after every check.
    void RefreshDirectRoutes();

signals:
    void stateChanged();
    // The gateway could not start, or ended by itself (user-facing text).
    void failed(const QString& why);
    // The gateway runs and no upstream is left in the pool (not told again when used has just
    // said why).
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
    void OnReport(std::size_t poolSize, const std::vector<userconfig::GatewayUpstream>& left,
                  std::uint64_t directConnections);
    void OnLost();
    void OnRechecked(const std::vector<userconfig::GatewayUpstream>& checked,
                     const std::vector<userconfig::GatewayUpstream>& working);

    GatewayPool pool_;
    State state_ = State::Off;
    quint16 port_ = 0;
    QString addresses_;
    std::size_t reportedPoolSize_ = 0;
    bool emptyTold_ = false;      // poolEmptied was emitted and the pool has stayed empty
    bool emptyExplained_ = false; // used has just said why the pool is empty: the next report
                                  // of an empty pool tells nothing more
    std::uint64_t reportedDirect_ = 0;
    std::unique_ptr<GatewayLink> link_;
    GatewayDirectRoutes sentDirect_; // what the running gateway was last given
    QFileSystemWatcher settingsWatcher_;
    QTimer directRefresh_;
    PoolRecheck* recheck_;
    QTimer recheckTimer_;
};
