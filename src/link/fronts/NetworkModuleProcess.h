// One running network module, started from its fixed place beside the program: the program
// itself links no network library, so none of it loads into the program at all. The gateway, the
// other program of ours that speaks these frames, is started and ended the same way.
#pragma once

#include "ChildProcess.h"
#include "NetworkProtocol.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

class NetworkModuleProcess
{
public:
    // How long a starting module may take to greet.
    static constexpr std::chrono::seconds kGreetingTimeout{10};

    // Starts the module without waiting for its greeting, so that the caller can make it known
    // (and killable) first; null when it cannot be started, with why in error.
    static std::unique_ptr<NetworkModuleProcess> Spawn(std::string& error);
    // The same for another program of ours that greets with expectedVersion.
    static std::unique_ptr<NetworkModuleProcess>
    SpawnProgram(const std::string& path, std::uint32_t expectedVersion, std::string& error);
    // Waits for the greeting, up to kGreetingTimeout or until *cancel is raised; false with why
    // in error when it did not come or names another version (the module is then killed).
    bool AwaitGreeting(const std::atomic<bool>* cancel, std::string& error);
    // Spawn and AwaitGreeting in one; null when the module is not ready (why is logged).
    static std::unique_ptr<NetworkModuleProcess> Start(std::string& error,
                                                       const std::atomic<bool>* cancel = nullptr);

    // Kills the module when a request is still open; otherwise hangs up (see ~ChildProcess).
    ~NetworkModuleProcess();

    bool Send(const Frame& frame);
    // Receives the next answer to the request that Send opened: a frame of one of rules, within
    // wait. A rule's last answer closes the request. Anything but Received kills the module: it is
    // out of step with the request, or too slow, or no longer wanted.
    ReceiveStatus Receive(Frame& frame, std::span<const FrameRule> rules, const ReceiveWait& wait);
    // Ends the module at once; safe from another thread while one waits in Receive or End.
    void Kill() const { child_.Kill(); }
    // Ends the module: kills it when a request is open, else hangs up and gives it
    // ChildProcess::kEndGrace to go before killing it. Kill() from another thread cuts that short.
    void End();
    // Our end of the socket, to wait on it together with other things.
    int channel() const { return child_.channel(); }
    // No request open: the module waits for the next one.
    bool idle() const { return !requestOpen_; }

private:
    NetworkModuleProcess(ChildProcess child, std::uint32_t expectedVersion)
        : child_(std::move(child)), expectedVersion_(expectedVersion)
    {}
    ChildProcess child_;
    std::uint32_t expectedVersion_;
    bool requestOpen_ = false;
};

// Where one of our programs is started from: its path relative to the program's own folder, as
// installed (and as laid out in the build folder), never the current directory or a search path;
// or, in tests only, a file put in its place.
class ProgramLocation
{
public:
    explicit ProgramLocation(const char* relativePath) : relativePath_(relativePath) {}
    // Empty when the program's folder is unknown.
    std::string Path() const;
    void OverrideForTesting(std::optional<std::string> path);

private:
    const char* relativePath_;
    mutable std::mutex mutex_;
    std::optional<std::string> override_;
};

// Test seam, never set by the product: start the module from this file instead of its place
// beside the program (nullopt: that place again).
void OverrideNetworkModulePathForTesting(std::optional<std::string> path);
