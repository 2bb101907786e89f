/*
 * Drives a gateway child process by exchanging typed frames over its channel, and observes it from
 * outside with curl and /proc. Start accepts the process only after its greeting matches the
 * protocol version, and Listen must then succeed before ProxyUrl names a usable port. Each setter
 * sends one frame and takes the next report as its answer; nothing in the report ties it to the
 * request, so reports are consumed strictly in the order they arrive.
 */
#include "GatewayUnderTest.h"

#include "NetworkProtocol.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kAnswerWait{10};

// Every outcome but Received becomes nullopt, so callers learn that no usable frame came, not why.
// The deadline is fixed once, before the wait starts.
std::optional<Frame> Receive(int channel, std::span<const FrameRule> rules,
                             std::chrono::milliseconds within)
{
    Frame frame;
    ReceiveWait wait;
    wait.deadline = Clock::now() + within;
    if (ReceiveFrame(channel, frame, rules, wait) != ReceiveStatus::Received)
        return std::nullopt;
    return frame;
}

// The reads must follow the frame's field order: pool size, upstreams that left, direct
// connections, resolved names, resting upstreams. Both lists share one layout, hence the common
// lambda.
std::optional<GatewayStatusReport> ReadStatus(const Frame& frame)
{
    FrameReader in(frame);
    GatewayStatusReport report;
    const auto readUpstreams = [&in](std::vector<GatewayLeft>& into) {
        const std::uint64_t count = in.U64();
        // The count comes from the frame itself, so a failed read also ends the loop; a large
        // count in a short frame cannot keep it running.
        for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
            GatewayLeft upstream{};
            upstream.protocol = static_cast<ProxyProtocol>(in.I32());
            upstream.host = in.Text();
            upstream.port = in.U16();
            into.push_back(std::move(upstream));
        }
    };
    report.poolSize = in.U64();
    readUpstreams(report.left);
    report.directConnections = in.U64();
    report.namesResolved = in.U64();
    readUpstreams(report.resting);
    if (!in.complete())
        return std::nullopt;
    return report;
}

} // namespace

// Port 0 lets the gateway pick a free one. whyNot doubles as Listen's text, so after success it
// holds the listening addresses; only the returned pointer tells success from failure.
std::unique_ptr<GatewayUnderTest> GatewayUnderTest::StartListening(int strategy,
                                                                   std::string& whyNot)
{
    auto gateway = Start(whyNot);
    if (gateway && !gateway->Listen(0, strategy, whyNot)) {
        whyNot = "it does not listen: " + whyNot;
        return nullptr;
    }
    return gateway;
}

std::string GatewayUnderTest::BuiltProgram()
{
    return QUILLBOX_BUILT_GATEWAY;
}

// The greeting is read before the object exists, so every instance has a process whose protocol
// version matched. On failure the local process object goes out of scope with the return.
std::unique_ptr<GatewayUnderTest> GatewayUnderTest::Start(std::string& whyNot,
                                                          const std::string& program)
{
    auto process = ChildProcess::Start(program, whyNot);
    if (!process)
        return nullptr;
    const auto hello = Receive(process->channel(), kGreetingRules, kAnswerWait);
    if (!hello) {
        whyNot = "no greeting from " + program;
        return nullptr;
    }
    FrameReader in(*hello);
    if (in.U32() != kGatewayProtocolVersion) {
        whyNot = "the gateway speaks another version";
        return nullptr;
    }
    return std::unique_ptr<GatewayUnderTest>(new GatewayUnderTest(std::move(*process)));
}

// Clearing text first makes an empty one mean that sending failed or no answer came; a refusal
// leaves the gateway's own words there. port_ changes only on success.
bool GatewayUnderTest::Listen(std::uint16_t port, int strategy, std::string& text)
{
    text.clear();
    if (!SendFrame(process_.channel(),
                   FrameWriter(FrameType::GatewayListen).U16(port).I32(strategy).Take()))
        return false;
    const auto answer = Receive(process_.channel(), kGatewayListenAnswerRules, kAnswerWait);
    if (!answer)
        return false;
    FrameReader in(*answer);
    text = in.Text();
    if (answer->type != FrameType::GatewayListening)
        return false;
    // "127.0.0.1:P ..."
    const auto colon = text.find(':');
    const auto space = text.find(' ');
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, space - colon - 1)));
    return true;
}

std::string GatewayUnderTest::ProxyUrl(const std::string& scheme) const
{
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::optional<GatewayStatusReport>
GatewayUnderTest::SetPool(const std::vector<GatewayUpstream>& pool)
{
    FrameWriter frame(FrameType::GatewayPool);
    // The count goes ahead of the entries so that the reader knows how many follow; an empty pool
    // is sent as a count of 0.
    frame.U64(pool.size());
    for (const GatewayUpstream& upstream : pool) {
        frame.I32(static_cast<std::int32_t>(upstream.protocol))
            .Text(upstream.host)
            .U16(upstream.port)
            .Text(upstream.user)
            .Text(upstream.password)
            .I64(upstream.latencyMs)
            .I32(static_cast<std::int32_t>(upstream.https));
    }
    if (!SendFrame(process_.channel(), frame.Take()))
        return std::nullopt;
    return NextStatus(kAnswerWait);
}

std::optional<GatewayStatusReport>
GatewayUnderTest::SetDirect(const std::string& entries, const std::vector<std::string>& countries)
{
    FrameWriter frame(FrameType::GatewayDirect);
    frame.Text(entries).U64(countries.size());
    for (const std::string& code : countries)
        frame.Text(code);
    if (!SendFrame(process_.channel(), frame.Take()))
        return std::nullopt;
    return NextStatus(kAnswerWait);
}

std::optional<GatewayStatusReport> GatewayUnderTest::SetHealth(const std::string& checkUrl,
                                                               const std::string& expect,
                                                               std::chrono::milliseconds interval,
                                                               std::chrono::milliseconds giveUp)
{
    // Both durations travel as plain millisecond counts, the interval before the give-up time.
    if (!SendFrame(process_.channel(), FrameWriter(FrameType::GatewayHealth)
                                           .Text(checkUrl)
                                           .Text(expect)
                                           .I64(interval.count())
                                           .I64(giveUp.count())
                                           .Take()))
        return std::nullopt;
    return NextStatus(kAnswerWait);
}

std::optional<GatewayStatusReport> GatewayUnderTest::NextStatus(std::chrono::milliseconds within)
{
    const auto frame = Receive(process_.channel(), kGatewayReportRules, within);
    if (!frame)
        return std::nullopt;
    return ReadStatus(*frame);
}

// Runs through the shell with its error output discarded, so a failure shows only in the exit
// code. If the pipe cannot be opened, the result keeps its defaults: -1 and no output.
CurlResult Curl(const std::vector<std::string>& args)
{
    std::string command = "curl -sS --noproxy '' --max-time 15";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " 2>/dev/null";
    CurlResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 65536> chunk;
    std::size_t got = 0;
    // Appending by length keeps zero bytes in a binary body.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.out.append(chunk.data(), got);
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit status, so it reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Joins two views: the process's descriptors give its socket inodes, and the TCP tables give
// address and state by inode. The join is needed because /proc/PID/net covers the whole network
// namespace, not one process. If the folder cannot be read, the inode set stays empty and so does
// the result.
std::vector<std::string> ListeningAddresses(int pid)
{
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    // The inodes of the process's sockets.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
        const std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[12345]" has 14 characters; 5 from position 8 leave "12345". A descriptor closed
        // since the listing sets ec and is skipped.
        if (!ec && link.rfind("socket:[", 0) == 0)
            inodes.insert(link.substr(8, link.size() - 9));
    }
    std::vector<std::string> addresses;
    for (const bool v6 : {false, true}) {
        std::ifstream table(proc / "net" / (v6 ? "tcp6" : "tcp"));
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the kernel's code for a listening TCP socket.
            if (state != "0A" || inodes.count(inode) == 0)
                continue;
            const auto colon = local.find(':');
            const std::string hex = local.substr(0, colon);
            // Both parts are hexadecimal: in "0100007F:1F90" the port is 8080.
            const unsigned port = std::stoul(local.substr(colon + 1), nullptr, 16);
            // The kernel prints the address as 32-bit words in host order.
            unsigned char bytes[16] = {};
            // IPv4 has one word of 8 digits, IPv6 four. Copying each value in host order restores
            // network byte order: on a little-endian machine 0100007F becomes the bytes 7F 00 00
            // 01, which is 127.0.0.1.
            for (std::size_t word = 0; word < hex.size() / 8; ++word) {
                const auto value =
                    static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
                std::memcpy(bytes + word * 4, &value, 4);
            }
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
            addresses.push_back(v6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                   : std::string(text) + ":" + std::to_string(port));
        }
    }
    return addresses;
}
