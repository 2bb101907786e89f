// What the gateway's pieces share on its one thread.
#pragma once

#include "Limits.h"
#include "RouteTable.h"
#include "Strategy.h"

#include <cstddef>
#include <cstdint>
#include <functional>

struct GatewayState
{
    GatewayLimits limits;
    UpstreamPool pool{StrategyKind::Fastest, 3};
    std::uint16_t ownPort = 0;
    std::size_t clients = 0; // connections being served now
    // What goes direct; nothing until the program says.
    RouteTable routes;
    std::uint64_t directConnections = 0; // opened since the start
    // Told of an upstream that has just left the pool.
    std::function<void(const ForwarderPtr&)> onLeft;
    // Told when a direct connection has opened or a name was resolved: the counts the program
    // shows have changed.
    std::function<void()> onCounted;
};
