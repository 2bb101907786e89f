// What the network module tests share: the processes this test program has started, and a
// collector of a check's results.
#pragma once

#include "ProxyChecker.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace module_test {

using namespace std::chrono_literals;

inline ProxyEntry Loopback(std::uint16_t port)
{
    return ProxyEntry{"127.0.0.1", port, u"HTTP", u"某地"};
}

// The processes this test program has started and not yet reaped.
inline std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;)
            children.push_back(pid);
    }
    return children;
}

// Waits up to 10 s for the test program to have no child process left.
inline bool NoChildrenWithin10s()
{
    for (int i = 0; i < 200 && !Children().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    return Children().empty();
}

class Collector
{
public:
    ProxyChecker::ResultHandler OnResult(std::function<void()> also = {})
    {
        return [this, also](const CheckResult& result) {
            {
                const std::lock_guard lock(mutex_);
                results_.push_back(result);
            }
            if (also)
                also();
        };
    }
    ProxyChecker::FinishedHandler OnFinished()
    {
        return [this](const CheckEnd& end) {
            const std::lock_guard lock(mutex_);
            end_ = end;
            changed_.notify_all();
        };
    }
    // The results once the finished handler ran, or nothing within 20 s.
    std::optional<std::vector<CheckResult>> WaitFinished()
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [this] { return end_.has_value(); }))
            return std::nullopt;
        return results_;
    }
    bool Stopped() const
    {
        const std::lock_guard lock(mutex_);
        return end_ && end_->stopped;
    }
    // How the check ended; nothing before the finished handler ran.
    std::optional<CheckEnd> End() const
    {
        const std::lock_guard lock(mutex_);
        return end_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CheckResult> results_;
    std::optional<CheckEnd> end_;
};

} // namespace module_test
