// Checks the pool's upstreams again, in the background, with the check the user set up: one
// check per protocol, at the same time.
#pragma once

#include "GatewayPoolFile.h"

#include <QObject>
#include <memory>
#include <vector>

class CheckSession;

class PoolRecheck : public QObject
{
    Q_OBJECT

public:
    explicit PoolRecheck(QObject* parent = nullptr);
    ~PoolRecheck() override; // a running recheck stops, and reports nothing

    // Starts checking upstreams (a running recheck is given up first).
    void Start(std::vector<userconfig::GatewayUpstream> upstreams);
    bool Running() const { return running_ > 0; }

signals:
    // Once per Start: what was checked, and which of those work, with their new latency and what
    // the check found (HTTPS, anonymity, country), whether or not the gateway is to take them.
    void finished(const std::vector<userconfig::GatewayUpstream>& checked,
                  const std::vector<userconfig::GatewayUpstream>& working);

private:
    struct Group;
    void GiveUp();
    void OnGroupFinished(Group& group);

    std::vector<std::unique_ptr<Group>> groups_;
    int running_ = 0;
    std::vector<userconfig::GatewayUpstream> checked_;
    std::vector<userconfig::GatewayUpstream> working_;
};
