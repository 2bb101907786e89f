// The way of one client's target, with the name resolved here when a country rule needs its
// address (RouteTable decides; this adds the resolver and its deadline).
#pragma once

#include "Net.h"
#include "RouteTable.h"
#include "Target.h"

#include <chrono>

// Direct or Pool, never Resolve. A name that does not resolve within the deadline goes through
// the pool, as it would without a country rule.
Task<RouteTable::Way> RouteOf(RouteTable& table, const Target& target,
                              std::chrono::milliseconds deadline);

// A resolver's answer as the addresses to try, in its order.
std::vector<routing::IpAddress> AddressesOf(const tcp::resolver::results_type& results);
