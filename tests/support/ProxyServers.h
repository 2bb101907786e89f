// Real proxy servers from Debian for tests and benchmarks: each runs on a reserved port of
// 127.0.0.1 with a temporary configuration in a folder of its own, and is stopped with its object.
#pragma once

#include "ReservedPort.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>

enum class ProxyServerKind
{
    Tinyproxy,  // HTTP
    Danted,     // SOCKS4 and SOCKS5
    Microsocks, // SOCKS5
};

class ProxyServer
{
public:
    // Starts the server and waits until it listens. nullptr when it cannot run here (not
    // installed, refuses to start); whyNot then says why, with the server's own output.
    static std::unique_ptr<ProxyServer> Start(ProxyServerKind kind, std::string& whyNot);
    // The same with lines added to the server's configuration (tinyproxy and danted), or for
    // microsocks "user:password" that its clients must give.
    static std::unique_ptr<ProxyServer> Start(ProxyServerKind kind, std::string& whyNot,
                                              const std::string& extraConfig);
    // The same with the server's outgoing connections leaving from exitAddress (another loopback
    // address than 127.0.0.1, so that a judge tells the proxy's address from the client's).
    static std::unique_ptr<ProxyServer> Start(ProxyServerKind kind, std::string& whyNot,
                                              const std::string& extraConfig,
                                              const std::string& exitAddress);
    ~ProxyServer(); // stops the server (its whole process group) and removes its folder

    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    std::uint16_t port() const { return port_->port(); }
    // What the server has written to its log so far (tinyproxy, danted; microsocks keeps none).
    std::string Log() const;
    // The server's first process, which leads a process group of its own (danted's children
    // are in it too).
    pid_t pid() const { return pid_; }

private:
    ProxyServer(pid_t pid, std::string folder, std::unique_ptr<ReservedPort> port)
        : pid_(pid), folder_(std::move(folder)), port_(std::move(port))
    {}

    pid_t pid_;
    std::string folder_;
    std::unique_ptr<ReservedPort> port_; // held while the server runs
};

// The program name of the kind: "tinyproxy", "danted", "microsocks".
const char* ProgramOf(ProxyServerKind kind);

// A loopback port that refuses connections while the object lives: bound, never listening.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that accepts connections (into its backlog) and never answers.
class SilentPort
{
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
