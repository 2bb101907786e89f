/*
 * Starts child processes with standard input from /dev/null and standard output on a pipe, and
 * reads that pipe against a deadline. Both ways in go through Spawn, which passes on this
 * process's environment, so a setenv made before a call reaches the child. A one-off run gathers
 * output until it ends or time is up, then reaps the child; a lasting one keeps its pid and pipe
 * between calls and is reaped when killed.
 */
#include "Processes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int& readEnd)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy dup2 makes at descriptor 1
    // stays open across exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    // If the parent kept its write end open, reading would never reach the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    readEnd = pipeFds[0];
    return pid;
}

// Reads what is there within `wait`; false at the end of the output.
bool ReadSome(int fd, std::string& into, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    // A quiet interval or an interrupting signal is not the end, so the caller loops on to its own
    // deadline.
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

int WaitExit(pid_t pid, std::chrono::steady_clock::time_point until)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0)
            return -1;
        // Past the deadline the child is killed and then waited for without WNOHANG, so no zombie
        // is left.
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    ProcessResult result;
    int out = -1;
    const pid_t pid = Spawn(argv, out);
    if (pid < 0) {
        ::close(out);
        return result;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until &&
           ReadSome(out, result.output, std::chrono::milliseconds(50))) {
    }
    ::close(out);
    // A child may close its output and still run, so the same deadline also limits the wait for
    // its exit.
    result.exitCode = WaitExit(pid, until);
    return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv)
{
    pid_ = Spawn(argv, out_);
}

RunningProcess::~RunningProcess()
{
    Kill();
    if (out_ >= 0)
        ::close(out_);
}

std::string RunningProcess::ReadUntil(const std::string& text, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (buffered_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until &&
           ReadSome(out_, buffered_, std::chrono::milliseconds(50))) {
    }
    return buffered_;
}

void RunningProcess::Kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    pid_ = -1;
}
