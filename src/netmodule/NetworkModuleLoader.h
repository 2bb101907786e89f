// Loads the network module on first use, from its fixed place beside the program: the program
// itself links no network library, so none of it loads before the first fetch or check.
#pragma once

#include "NetworkModuleAbi.h"

#include <optional>
#include <string>

// The module's table, loaded on the first call; null when the module is missing or speaks
// another version (each later call tries again). Thread-safe.
const NetworkModuleTable* NetworkModule();

// Test seam, never set by the product: load the module from this file instead of its place
// beside the program (nullopt: that place again). Forgets the table loaded before.
void OverrideNetworkModulePathForTesting(std::optional<std::string> path);
