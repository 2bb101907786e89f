// What the gateway's pieces share on its one thread.
#pragma once

#include "Limits.h"
#include "RouteTable.h"
#include "Strategy.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

struct GatewayState
{
    GatewayLimits limits;
    UpstreamPool pool;
    std::uint16_t ownPort = 0;
    std::size_t clients = 0; // connections being served now
    // Clients that have not sent a whole request head yet, longest waiting first, each as what
    // closes it (emptied once called). When every place is taken, a newcomer takes the place of
    // the first: a silent client never keeps out one that speaks.
    std::list<std::function<void()>> silent;
    // What goes direct; nothing until the program says.
    RouteTable routes;
    std::uint64_t directConnections = 0; // opened since the start
    // Told of an upstream that has just left the pool.
    std::function<void(const ForwarderPtr&)> onLeft;
    // Told when what the program shows has changed: a direct connection opened, a name resolved,
    // an upstream went to rest or came back.
    std::function<void()> onCounted;
};
