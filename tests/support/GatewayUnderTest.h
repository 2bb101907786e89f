// The built gateway as the program runs it: started through ChildProcess, greeted, told where to
// listen and which upstreams to use, and heard out on its status. For tests and benchmarks.
#pragma once

#include "ChildProcess.h"
#include "NetworkProtocol.h"
#include "ProxyEntry.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GatewayUpstream
{
    ProxyProtocol protocol = ProxyProtocol::Http;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string user{};
    std::string password{};
    std::int64_t latencyMs = 100;
    GatewayHttps https = GatewayHttps::NotAsked;
};

// An upstream as the status names it: one that left, or one resting.
struct GatewayLeft
{
    ProxyProtocol protocol;
    std::string host;
    std::uint16_t port;
};

struct GatewayStatusReport
{
    std::uint64_t poolSize = 0;
    std::vector<GatewayLeft> left;
    std::uint64_t directConnections = 0;
    std::uint64_t namesResolved = 0;
    std::vector<GatewayLeft> resting;
    std::size_t InService() const { return poolSize - resting.size(); }
};

class GatewayUnderTest
{
public:
    // Starts the gateway (the built one unless program names another) and reads its Hello.
    // nullptr with why in whyNot when it does not start or greets wrongly.
    static std::unique_ptr<GatewayUnderTest> Start(std::string& whyNot,
                                                   const std::string& program = BuiltProgram());
    static std::string BuiltProgram();
    // Start, then Listen on a free port with strategy; nullptr with why in whyNot when either
    // fails.
    static std::unique_ptr<GatewayUnderTest> StartListening(int strategy, std::string& whyNot);

    // Asks it to listen on port (0: any free one) with strategy 0 fastest, 1 rotate. True when
    // it listens; text is then its addresses, else its failure text (empty when it did not
    // answer in time).
    bool Listen(std::uint16_t port, int strategy, std::string& text);
    // The port it listens on, after a Listen that worked.
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:P", "socks5h://127.0.0.1:P".
    std::string ProxyUrl(const std::string& scheme) const;

    // Sends the whole pool and reads the status that answers it.
    std::optional<GatewayStatusReport> SetPool(const std::vector<GatewayUpstream>& pool);
    // Sends what goes direct ([gateway] direct's text, the country codes) and reads the status
    // that answers it.
    std::optional<GatewayStatusReport> SetDirect(const std::string& entries,
                                                 const std::vector<std::string>& countries = {});
    // Sends how the pool is probed (the check address and its text; empty: only the port is
    // connected to) and reads the status that answers it.
    std::optional<GatewayStatusReport> SetHealth(const std::string& checkUrl,
                                                 const std::string& expect,
                                                 std::chrono::milliseconds interval,
                                                 std::chrono::milliseconds giveUp);
    // The next status the gateway sends by itself, waiting at most within.
    std::optional<GatewayStatusReport> NextStatus(std::chrono::milliseconds within);

    ChildProcess& process() { return process_; }

private:
    explicit GatewayUnderTest(ChildProcess process) : process_(std::move(process)) {}
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

struct CurlResult
{
    int exitCode = -1;
    std::string out;
};

// The curl tool with args (each single-quoted for the shell), no proxy from the environment; what
// it wrote to its standard output and how it exited.
CurlResult Curl(const std::vector<std::string>& args);

// The TCP sockets process pid listens on, as "127.0.0.1:P" and "[::1]:P" (from /proc).
std::vector<std::string> ListeningAddresses(int pid);
