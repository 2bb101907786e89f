#include "ChildProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

// Owns a posix_spawn_file_actions_t for one Start.
class FileActions
{
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

} // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::string& program, std::string& error)
{
    // Close-on-exec from the start: another thread's child must never inherit either end.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return std::nullopt;
    }
    int childEnd = ends[1];
    if (childEnd == kChildChannelFd) {
        // dup2 onto itself would keep close-on-exec set: move it out of the way first.
        childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChildChannelFd + 1);
        ::close(ends[1]);
        if (childEnd < 0) {
            error = std::string("fcntl: ") + std::strerror(errno);
            ::close(ends[0]);
            return std::nullopt;
        }
    }

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), childEnd, kChildChannelFd);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), kChildChannelFd + 1);

    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv, environ);
    ::close(childEnd);
    if (failed != 0) {
        error = program + ": " + std::strerror(failed);
        ::close(ends[0]);
        return std::nullopt;
    }
    return ChildProcess(pid, ends[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), channel_(std::exchange(other.channel_, -1))
{}

ChildProcess::~ChildProcess()
{
    HangUp();
    if (pid_ <= 0)
        return;
    if (!WaitEnded(kEndGrace))
        Kill();
    // Bounded: the child has ended or was killed.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ChildProcess::HangUp()
{
    if (channel_ >= 0)
        ::close(std::exchange(channel_, -1));
}

bool ChildProcess::WaitEnded(std::chrono::milliseconds within) const
{
    if (pid_ <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT: looked at, not reaped, so that the pid cannot name another process meanwhile.
        const int result =
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (result == 0 && info.si_pid == pid_)
            return true;
        if (result < 0 && errno != EINTR)
            return true; // not our child any more: nothing to wait for
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(5000);
    }
}

void MakeStandardDescriptorsValid()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, since the ones below it are open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void ChildProcess::Kill() const
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

bool StartedWithChannel(const char* whatItIs)
{
    struct stat channel
    {
    };
    if (::fstat(kChildChannelFd, &channel) == 0 && S_ISSOCK(channel.st_mode))
        return true;
    std::fputs(whatItIs, stderr);
    return false;
}
