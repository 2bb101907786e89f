// A loopback port for a server that a test starts and that binds the port itself (tinyproxy,
// openssl s_server, the gateway). A port found free by binding port 0 and closing it again can be
// taken by anyone before the server binds it: by any socket bound to port 0 and by any outgoing
// connection's own end, both of which the kernel picks from its ephemeral range, and another test
// would then talk to that stranger (taking its scripted replies). So the port comes from below
// the ephemeral range, where the kernel never picks, and is held by a lock file that every test
// honours while the object lives.
#pragma once

#include <cstdint>
#include <netinet/in.h>

class ReservedPort
{
public:
    ReservedPort(); // throws std::system_error when no port is left
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int lockFd_ = -1;
    std::uint16_t port_ = 0;
};

// 127.0.0.1 at `port`, ready for bind() or connect().
inline sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
