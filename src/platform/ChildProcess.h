// Starts a program of our own as a child process with one stream socket to it, and ends it.
// POSIX only (a Windows build would make the same pair with CreateProcess and a socket pair).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// The child's end of the socket, as the child finds it.
inline constexpr int kChildChannelFd = 3;

class ChildProcess
{
public:
    // Starts program with no arguments: its standard input reads /dev/null, its standard output
    // and error are ours, kChildChannelFd is its end of the socket, and no other descriptor of
    // ours reaches it. Nothing when it cannot be started, with why in error.
    static std::optional<ChildProcess> Start(const std::string& program, std::string& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes our end (a well-behaved child ends on that) and reaps the child; call Kill() first
    // when it may be busy.
    ~ChildProcess();

    // Our end of the socket.
    int channel() const { return channel_; }
    pid_t pid() const { return pid_; }
    // Ends the child at once (SIGKILL). Safe from any thread until the destructor runs: the
    // child is reaped only there, so its pid cannot meanwhile name another process.
    void Kill() const;

private:
    ChildProcess(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
    pid_t pid_ = -1;
    int channel_ = -1;
};
