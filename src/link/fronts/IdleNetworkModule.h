// Keeps the network module a short while after a fetch, so that the three fetches of one
// 一键获取 share one module process, and ends it when no fetch followed: the memory libcurl and
// its libraries take is given back soon after the fetching is done.
#pragma once

#include "NetworkModuleProcess.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class IdleNetworkModule
{
public:
    // How long an unused module is kept.
    static constexpr std::chrono::milliseconds kKeptFor{1000};

    // The program's one instance; never destroyed (its thread may outlive main).
    static IdleNetworkModule& Shared();

    struct Taken
    {
        std::unique_ptr<NetworkModuleProcess> module; // null when none could be started
        bool kept = false;                            // it served a request before
    };
    // The kept module, or else a newly started one (error says why when none could be, or when
    // *cancel was raised while it started).
    Taken Take(std::string& error, const std::atomic<bool>* cancel);
    // Keeps a module that is idle for the next Take (ends it at once when one is kept already).
    void Keep(std::unique_ptr<NetworkModuleProcess> module);
    // Ends the kept module now.
    void EndNow();

private:
    IdleNetworkModule() = default;
    void EndWhenUnused(); // the ender's loop

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<NetworkModuleProcess> kept_;
    std::chrono::steady_clock::time_point keptSince_;
    bool enderRunning_ = false;
};
