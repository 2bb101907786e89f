// Starts a program of our own as a child process with one stream socket to it, and ends it.
// POSIX only (a Windows build would make the same pair with CreateProcess and a socket pair).
#pragma once

#include <chrono>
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
    // Hangs up, gives the child kEndGrace to end on that, kills it when it has not, and reaps it.
    // Call Kill() first when it may be busy.
    ~ChildProcess();

    // How long a child that was hung up on may take to end before it is killed.
    static constexpr std::chrono::milliseconds kEndGrace{1000};

    // Our end of the socket.
    int channel() const { return channel_; }
    pid_t pid() const { return pid_; }
    // Ends the child at once (SIGKILL). Safe from any thread until the destructor runs: the
    // child is reaped only there, so its pid cannot meanwhile name another process.
    void Kill() const;
    // Closes our end of the socket: a well-behaved child ends on that.
    void HangUp();
    // Waits up to within for the child to end (by itself or by Kill() from another thread); true
    // when it has. The child is not reaped here, so Kill() stays safe.
    bool WaitEnded(std::chrono::milliseconds within) const;

private:
    ChildProcess(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
    pid_t pid_ = -1;
    int channel_ = -1;
};

// For main() of a program of ours that the program starts: true when kChildChannelFd is the
// socket it was handed; otherwise (started by hand) prints whatItIs to standard error.
bool StartedWithChannel(const char* whatItIs);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed. Called first thing in main:
// a socket made later must never take one of their numbers, or the program's own messages would
// go into it.
void MakeStandardDescriptorsValid();
