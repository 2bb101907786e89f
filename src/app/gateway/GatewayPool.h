// The upstreams the gateway may use: the working proxies of the checks, fastest first. Proxies
// join when a check finds them working, and leave when a later check finds them not working or
// the gateway reports that they kept failing.
#pragma once

#include "GatewayPoolFile.h"

#include <vector>

class GatewayPool
{
public:
    GatewayPool() = default;
    explicit GatewayPool(std::vector<userconfig::GatewayUpstream> upstreams);

    // Fastest first.
    const std::vector<userconfig::GatewayUpstream>& Upstreams() const { return upstreams_; }
    // How many are judged so.
    std::size_t CountOf(Anonymity anonymity) const;
    bool Empty() const { return upstreams_.empty(); }

    // Working proxies join; one already in the pool takes the new latency and findings (HTTPS,
    // anonymity, country). True when anything changed.
    bool Join(const std::vector<userconfig::GatewayUpstream>& working);
    // Those named leave (credentials are not compared: the gateway reports without them).
    bool Leave(const std::vector<userconfig::GatewayUpstream>& left);
    // A check ended: those checked and not in working leave, the working ones join or take their
    // new findings. Upstreams that joined meanwhile stay.
    bool Rechecked(const std::vector<userconfig::GatewayUpstream>& checked,
                   const std::vector<userconfig::GatewayUpstream>& working);

private:
    void Sort();
    std::vector<userconfig::GatewayUpstream> upstreams_;
};
