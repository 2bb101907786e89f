#include "ReservedPort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char* kLockFolder = "/tmp/quillbox-test-ports";
constexpr unsigned kPorts = 4096; // the span below the ephemeral range that tests draw from

// The first port the kernel hands out on its own (32768 unless the machine says otherwise).
unsigned EphemeralLow()
{
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    return low > kPorts + 1024 ? low : 32768;
}

// True when nothing is bound to 127.0.0.1:port now (no SO_REUSEADDR: a port in TIME_WAIT counts
// as taken too).
bool Bindable(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = LoopbackAddress(port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

} // namespace

ReservedPort::ReservedPort()
{
    if (mkdir(kLockFolder, 0777) == 0)
        chmod(kLockFolder, 01777); // shared by every user's tests, as /tmp is
    const unsigned low = EphemeralLow() - kPorts;
    std::random_device seed;
    const unsigned first = seed() % kPorts;
    for (unsigned k = 0; k < kPorts; ++k) {
        const auto port = static_cast<std::uint16_t>(low + (first + k) % kPorts);
        const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // The lock goes with the descriptor: a test that crashes leaves nothing held.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (!Bindable(port)) {
            close(fd);
            continue;
        }
        lockFd_ = fd;
        port_ = port;
        return;
    }
    throw std::system_error(EADDRINUSE, std::generic_category(), "no loopback port to reserve");
}

ReservedPort::~ReservedPort()
{
    close(lockFd_);
}
