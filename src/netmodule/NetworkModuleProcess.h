// One running network module, started from its fixed place beside the program: the program
// itself links no network library, so none of it loads into the program at all.
#pragma once

#include "ChildProcess.h"
#include "NetworkProtocol.h"

#include <memory>
#include <optional>
#include <string>

class NetworkModuleProcess
{
public:
    // Starts the module and waits for its greeting; null when it is missing, cannot run or
    // speaks another version, with why in error (also logged).
    static std::unique_ptr<NetworkModuleProcess> Start(std::string& error);

    // Ends the module: at once when a request is still open, else by hanging up.
    ~NetworkModuleProcess();

    bool Send(const Frame& frame);
    // Receives the next frame; see ReceiveFrame. A Text, Value, Failure or Finished closes the
    // request that Send opened.
    ReceiveStatus Receive(Frame& frame, int timeoutMs);
    // Ends the module at once; safe from another thread while one waits in Receive.
    void Kill() const { child_.Kill(); }
    // No request open: the module waits for the next one.
    bool idle() const { return !requestOpen_; }

private:
    explicit NetworkModuleProcess(ChildProcess child) : child_(std::move(child)) {}
    ChildProcess child_;
    bool requestOpen_ = false;
};

// Test seam, never set by the product: start the module from this file instead of its place
// beside the program (nullopt: that place again).
void OverrideNetworkModulePathForTesting(std::optional<std::string> path);
