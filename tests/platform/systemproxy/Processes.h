// Running the helper and the desktop's own tools as child processes, each with a deadline.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessResult
{
    int exitCode = -1;  // -1 when it was killed or ran past the deadline
    std::string output; // standard output
};

// Runs `argv` to its end, or kills it after `limit`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A child that goes on running; killed with SIGKILL when the object goes.
class RunningProcess
{
public:
    explicit RunningProcess(const std::vector<std::string>& argv);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Standard output up to and with the first line that holds `text`, or all there was when
    // the limit passed or the child closed its output.
    std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit);
    // SIGKILL and wait for it.
    void Kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};
