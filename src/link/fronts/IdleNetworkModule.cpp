/*
 * Holds at most one idle module between requests: Take empties the slot, Keep fills it and stamps
 * the time, and a detached thread ends what has lain there for kKeptFor. The slot, the stamp and
 * the thread flag share mutex_, but modules start and end outside it, so a slow one holds up no
 * other caller.
 */
#include "IdleNetworkModule.h"

#include <thread>
#include <utility>

IdleNetworkModule& IdleNetworkModule::Shared()
{
    static IdleNetworkModule* const shared = new IdleNetworkModule;
    return *shared;
}

IdleNetworkModule::Taken IdleNetworkModule::Take(std::string& error,
                                                 const std::atomic<bool>* cancel)
{
    {
        const std::lock_guard lock(mutex_);
        // The move leaves kept_ null. Nothing is notified: the ender notices at its deadline at
        // the latest.
        if (kept_)
            return {std::move(kept_), true};
    }
    return {NetworkModuleProcess::Start(error, cancel), false};
}

void IdleNetworkModule::Keep(std::unique_ptr<NetworkModuleProcess> module)
{
    if (!module || !module->idle())
        return; // ended here, outside the lock
    const std::lock_guard lock(mutex_);
    if (kept_)
        return;
    kept_ = std::move(module);
    keptSince_ = std::chrono::steady_clock::now();
    if (!enderRunning_) {
        enderRunning_ = true;
        std::thread([this] { EndWhenUnused(); }).detach();
    }
    changed_.notify_all();
}

void IdleNetworkModule::EndNow()
{
    std::unique_ptr<NetworkModuleProcess> ending; // declared first: it ends after the unlock
    const std::lock_guard lock(mutex_);
    ending = std::move(kept_);
}

void IdleNetworkModule::EndWhenUnused()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return kept_ != nullptr; });
        if (changed_.wait_until(lock, keptSince_ + kKeptFor, [this] { return !kept_; }))
            continue; // taken before its time was up
        // Kept at 0 ms, taken at 300 and kept again at 900: the wait ends at 1000, but the module
        // may stay until 1900.
        if (std::chrono::steady_clock::now() < keptSince_ + kKeptFor)
            continue; // taken and kept again meanwhile
        std::unique_ptr<NetworkModuleProcess> ending = std::move(kept_);
        lock.unlock();
        ending.reset(); // hangs up and reaps it
        lock.lock();
    }
}
