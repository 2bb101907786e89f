// The byte pump between a client and its upstream once the tunnel is open.
#pragma once

#include "Net.h"

#include <chrono>
#include <memory>

// Pumps bytes both ways until both sides have ended, either side fails, or no byte has moved
// for idle. An end on one side is passed on as a half-close of the other. keep lives as long
// as the relay (the client's place among the connections at once).
void StartRelay(tcp::socket client, tcp::socket upstream, std::chrono::milliseconds idle,
                std::shared_ptr<void> keep);
