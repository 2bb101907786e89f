/*
 * Runs a real proxy program as a child process for as long as a ProxyServer object lives. Start
 * creates a folder, reserves a port, has Prepare write the configuration and build the arguments,
 * spawns the program and then tries to connect until the port answers. A child that exits or does
 * not listen in time is cleared away and the next attempt makes a new reservation. The spawned
 * child leads its own process group, and StopGroup relies on that to reach its children too. The
 * two port classes at the end need no process, only a bound socket.
 */
#include "ProxyServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A TCP socket bound to 127.0.0.1 on an ephemeral port; -1 on failure.
int BoundLoopbackSocket(std::uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Port zero asks the kernel for a free port, and getsockname() reads back which one it gave.
    // The caller's port is assigned only on success.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Probes with a real connection that is closed at once, so a server that has come up sees one
// client that sends nothing.
bool Listens(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr = LoopbackAddress(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

// A file that cannot be opened gives an empty string. Callers rely on this when they read the log
// names of several kinds though only one server ran.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The configuration and the command line of one server on `port`, everything in `folder`.
std::vector<std::string> Prepare(ProxyServerKind kind, const std::filesystem::path& folder,
                                 std::uint16_t port, const std::string& extraConfig,
                                 const std::string& exitAddress)
{
    const std::string p = std::to_string(port);
    switch (kind) {
    case ProxyServerKind::Tinyproxy: {
        const auto config = folder / "tinyproxy.conf";
        WriteFile(config, "Port " + p +
                              "\n"
                              "Listen 127.0.0.1\n"
                              "Timeout 30\n"
                              "MaxClients 256\n"
                              "LogLevel Warning\n"
                              "LogFile \"" +
                              (folder / "tinyproxy.log").string() +
                              "\"\n"
                              "PidFile \"" +
                              (folder / "tinyproxy.pid").string() +
                              "\"\n"
                              "DisableViaHeader Yes\n" +
                              (exitAddress == "127.0.0.1" ? "" : "Bind " + exitAddress + "\n") +
                              extraConfig);
        // With -d tinyproxy stays in the foreground, so the spawned pid remains that of the server
        // and can be waited for and signalled.
        return {"tinyproxy", "-d", "-c", config.string()};
    }
    case ProxyServerKind::Danted: {
        const auto config = folder / "danted.conf";
        std::string text = "logoutput: " + (folder / "danted.log").string() +
                           "\n"
                           "internal: 127.0.0.1 port = " +
                           p +
                           "\n"
                           "external: " +
                           exitAddress +
                           "\n"
                           "socksmethod: none\n"
                           "clientmethod: none\n";
        // As root, danted wants to know whom to run as; as anyone else it runs as that user.
        if (geteuid() == 0)
            text += "user.privileged: root\nuser.unprivileged: nobody\n";
        text += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
        // The caller's lines come last, after the rules that admit loopback clients and the
        // connect command.
        WriteFile(config, text + extraConfig);
        // In the foreground (no -D), its pid file in the folder too.
        return {"danted", "-f", config.string(), "-p", (folder / "danted.pid").string()};
    }
    case ProxyServerKind::Microsocks: {
        std::vector<std::string> args = {"microsocks", "-i",       "127.0.0.1", "-p", p,
                                         "-b",         exitAddress};
        // "user:password": clients must log in with them.
        if (const auto colon = extraConfig.find(':'); colon != std::string::npos) {
            // Only the first colon separates, so "user:pa:ss" logs in as "user" with "pa:ss". Text
            // without a colon adds no login at all.
            args.insert(args.end(),
                        {"-u", extraConfig.substr(0, colon), "-P", extraConfig.substr(colon + 1)});
        }
        return args;
    }
    }
    return {};
}

// The program's path: from PATH, else from the sbin folders, which a normal user's PATH on
// Debian leaves out (danted lives in /usr/sbin). Empty when it is nowhere.
std::string FindProgram(const std::string& name)
{
    std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    folders += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::size_t start = 0;
    // The last folder has no colon after it: find() gives npos, which min() turns into the length.
    // For a PATH of "/bin" the list is 36 characters long, so the last round sets start to 37 and
    // the loop ends.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        // An empty entry, as in a PATH that is unset or has two colons in a row, is passed over
        // instead of being searched as the root folder.
        if (folder.empty())
            continue;
        const std::string path = folder + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Stops the process group led by pid: SIGTERM, then SIGKILL after a grace period.
void StopGroup(pid_t pid)
{
    // A negative pid addresses the whole group. This works because Start made the child the leader
    // of a group whose number is its pid.
    kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Zero means that the child still runs. Once it has ended, this call also reaps it, so no
    // zombie is left.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(-pid, SIGKILL); // children the leader left behind
}

} // namespace

const char* ProgramOf(ProxyServerKind kind)
{
    switch (kind) {
    case ProxyServerKind::Tinyproxy:
        return "tinyproxy";
    case ProxyServerKind::Danted:
        return "danted";
    case ProxyServerKind::Microsocks:
        return "microsocks";
    }
    return "";
}

std::unique_ptr<ProxyServer> ProxyServer::Start(ProxyServerKind kind, std::string& whyNot)
{
    return Start(kind, whyNot, {});
}

std::unique_ptr<ProxyServer> ProxyServer::Start(ProxyServerKind kind, std::string& whyNot,
                                                const std::string& extraConfig)
{
    return Start(kind, whyNot, extraConfig, "127.0.0.1");
}

// The returned pointer tells success, not whyNot: when the first attempt fails and the second
// succeeds, whyNot still holds the first one's text.
std::unique_ptr<ProxyServer> ProxyServer::Start(ProxyServerKind kind, std::string& whyNot,
                                                const std::string& extraConfig,
                                                const std::string& exitAddress)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/quillbox-" + ProgramOf(kind) + "-XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so pattern must be a modifiable
    // string and is the folder's path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        whyNot = "no temporary folder: " + std::string(std::strerror(errno));
        return nullptr;
    }
    const std::filesystem::path folder = pattern;

    // The server binds the port itself: one reserved for it, which nobody else takes meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Moved into the ProxyServer on success; otherwise it is released at the end of this
        // round, after the child has gone.
        auto reservation = std::make_unique<ReservedPort>();
        const std::uint16_t port = reservation->port();
        const std::vector<std::string> args = Prepare(kind, folder, port, extraConfig, exitAddress);
        const std::string program = FindProgram(args[0]);
        // Returns without another attempt, since a different port would not make the program
        // appear.
        if (program.empty()) {
            whyNot = args[0] + " is not installed (searched PATH and the sbin folders)";
            std::filesystem::remove_all(folder);
            return nullptr;
        }
        // These pointers lead into args, which must stay alive and unchanged until posix_spawn()
        // has returned. The closing null marks the end of the list.
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        const std::string output = (folder / "output.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Must follow the opening of descriptor 1, so that errors land in the same file as normal
        // output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Zero makes the child's own pid its group number, which keeps the test process out of the
        // signals StopGroup sends.
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = 0;
        const int rc =
            posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // posix_spawn() returns the error number itself, so the text is made from rc and not from
        // errno.
        if (rc != 0) {
            whyNot = std::string(ProgramOf(kind)) + " cannot be run: " + std::strerror(rc);
            std::filesystem::remove_all(folder);
            return nullptr;
        }

        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // A successful waitpid() reaps the child, after which its pid may be given to another
            // process. The exited flag therefore keeps StopGroup from signalling it.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                exited = true;
                break;
            }
            if (Listens(port))
                return std::unique_ptr<ProxyServer>(
                    new ProxyServer(pid, folder.string(), std::move(reservation)));
            std::this_thread::sleep_for(20ms);
        }
        if (!exited)
            StopGroup(pid);
        // Read before the next attempt, which truncates output.txt.
        std::string log = ReadFile(output);
        for (const char* name : {"tinyproxy.log", "danted.log"})
            log += ReadFile(folder / name);
        whyNot = std::string(ProgramOf(kind)) +
                 (exited ? " exited at once" : " did not listen within 10 s") + ":\n" + log;
    }
    // Reached after three failed attempts; whyNot then describes the last one.
    std::filesystem::remove_all(folder);
    return nullptr;
}

std::string ProxyServer::Log() const
{
    std::string log;
    for (const char* name : {"tinyproxy.log", "danted.log"})
        log += ReadFile(std::filesystem::path(folder_) / name);
    return log;
}

ProxyServer::~ProxyServer()
{
    // The server must be gone before its folder is removed, or it could still write there. The
    // port reservation is a member, so it is released only after this body has finished.
    StopGroup(pid_);
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

RefusingPort::RefusingPort()
{
    // Without listen() the kernel refuses connections to the port, while the binding keeps others
    // from taking it.
    fd_ = BoundLoopbackSocket(port_);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "RefusingPort");
}

RefusingPort::~RefusingPort()
{
    close(fd_);
}

SilentPort::SilentPort()
{
    fd_ = BoundLoopbackSocket(port_);
    // The kernel completes handshakes for a listening socket by itself, so clients connect
    // although accept() is not called.
    if (fd_ < 0 || listen(fd_, SOMAXCONN) != 0)
        throw std::system_error(errno, std::generic_category(), "SilentPort");
}

SilentPort::~SilentPort()
{
    close(fd_);
}
