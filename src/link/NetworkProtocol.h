// What the program and its network module say to each other. The module (everything that links
// libcurl) runs as a process of its own; the two speak over one stream socket in frames: a 4-byte
// type, a 4-byte payload length, then the payload. Both sides are built from this header in the
// same build, in the machine's own byte order; the module greets with kNetworkProtocolVersion
// first, and any change to a frame raises it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::uint32_t kNetworkProtocolVersion = 9;
// The gateway (src/gateway/) speaks the same frames with kinds of its own, and greets with this.
inline constexpr std::uint32_t kGatewayProtocolVersion = 4;

enum class FrameType : std::uint32_t
{
    // Module to program, once, first: u32 version.
    Hello = 1,
    // Program to module: i64 connect time-out ms, i64 total time-out ms, u64 largest body,
    // text URL. Answered by Text or Failure.
    Get = 2,
    // Program to module: text URL. Answered by Value or Failure.
    HostHeader = 3,
    // Program to module: i32 ProxyProtocol, text check URL, i64 connect time-out ms, i64 total
    // time-out ms, u64 transfers at once, text expected text, text HTTPS URL, u8 detect type,
    // text test CA file, text judge URL, u64 count, then count times (text host, u16 port, text
    // user, text password).
    // Answered by one Result per entry, then Finished; the module then waits for the program to
    // hang up.
    CheckStart = 4,
    // Module to program: the page as UTF-16 code units.
    Text = 5,
    // Module to program: text.
    Value = 6,
    // Module to program: i32 HttpError::Kind, i64 status, text message.
    Failure = 7,
    // Module to program: u64 index, i32 CheckFailure, i64 target status, i64 latency ms, u8 type
    // detected, i32 detected ProxyProtocol, i32 HttpsSupport, i32 Anonymity, text exit address,
    // text country code.
    Result = 8,
    // Module to program: u8 stopped; ending a check, then also text the user's own address as the
    // judge saw it and text its country code (each "" when unknown).
    Finished = 9,
    // Program to module: i64 connect time-out ms, i64 total time-out ms, u64 largest body, u64
    // transfers at once, u64 count, then count times (i32 ProxyProtocol, u64 alternatives, then
    // that many texts: the locations to try in order, text ETag, text Last-Modified: what the
    // source's last answer said, "" when unknown).
    // Answered by one SourceDone per source, in the order they end, then Finished; the module
    // then waits for the program to hang up.
    SourcesStart = 10,
    // Module to program: u64 index, i64 milliseconds taken, text failure (empty: it worked), u64
    // the alternative that answered, u64 failed alternatives, then that many texts (why each
    // failed, in order), u8 not modified (1: it answered 304, with no places nor entries), text
    // ETag, text Last-Modified (of the answer that came, "" when unknown), u64 place count, then
    // count times text place (UTF-8, "美国 GOOGLE", "未知"), u64 entry count, then count times
    // (i32 ProxyProtocol, text host, u16 port, text user, text password, u32 number of its
    // place).
    SourceDone = 11,

    // The gateway's frames. It greets with Hello (u32 kGatewayProtocolVersion) first.
    // Program to gateway, once: u16 port, i32 userconfig::GatewayStrategy (0 fastest, 1 rotate,
    // 2 per-site).
    // Answered by GatewayListening or GatewayFailure; after a failure nothing listens and the
    // gateway waits for the program to hang up.
    GatewayListen = 20,
    // Gateway to program: text, the addresses it listens on ("127.0.0.1:18964 [::1]:18964").
    GatewayListening = 21,
    // Gateway to program: text, why it cannot listen, in Chinese for the user ("端口 18964
    // 已被占用").
    GatewayFailure = 22,
    // Program to gateway, any number of times after GatewayListening: the whole pool, replacing
    // the last. u64 count, then count times (i32 ProxyProtocol, text host, u16 port, text user,
    // text password, i64 latency ms, i32 GatewayHttps). Answered by a GatewayStatus.
    GatewayPool = 23,
    // Gateway to program, after every GatewayPool, GatewayDirect and GatewayHealth, whenever
    // upstreams leave the pool, and (at most once a second) when the counts below change: u64
    // upstreams in the pool (resting ones too), u64 count, then count times (i32 ProxyProtocol,
    // text host, u16 port) of those that just left it (failing for the give-up time); then u64
    // direct connections opened since the start, u64 names the gateway resolved since the start;
    // then u64 count, then count times (i32 ProxyProtocol, text host, u16 port) of those resting
    // now (they carry nothing until a probe passes).
    GatewayStatus = 24,
    // Program to gateway, any number of times after GatewayListening: what goes direct, replacing
    // the last. Text: the [gateway] direct entries, comma-separated; u64 count, then count times
    // text: the country codes whose addresses go direct (none: no name is resolved). Answered by
    // a GatewayStatus.
    GatewayDirect = 25,
    // Program to gateway, any number of times after GatewayListening: how the pool is kept
    // healthy, replacing the last. Text the check address (http:// fetched through each upstream,
    // https:// only tunnelled to; empty: only the upstream's port is connected to), text the text
    // its answer must hold, i64 probe interval ms, i64 give-up time ms. Answered by a
    // GatewayStatus.
    GatewayHealth = 26,
};

// Whether an HTTP upstream of a GatewayPool carries CONNECT tunnels, as the check found.
enum class GatewayHttps : std::int32_t
{
    NotAsked = 0,
    Supported = 1,
    NotSupported = 2,
};

struct Frame
{
    FrameType type{};
    std::string payload;
};

// The largest payload either side accepts: room for the largest page as UTF-16 and for a check
// of a few million entries.
inline constexpr std::size_t kMaxFramePayload = 256u * 1024 * 1024;
// The largest payload of a frame that carries only a short text (an error message, a header value).
inline constexpr std::size_t kMaxShortTextPayload = 64u * 1024;

// A frame kind that a reader takes at one point of the conversation, and how large it may be.
struct FrameRule
{
    FrameType type;
    std::size_t maxPayload;
    bool fixedSize = false;  // the payload is exactly maxPayload bytes
    bool endsRequest = true; // the last answer to the request that was sent
};

// What each side may receive next. Anything else is a module (or program) out of step.
inline constexpr FrameRule kGreetingRules[] = {{FrameType::Hello, 4, true}};
inline constexpr FrameRule kHostHeaderAnswerRules[] = {{FrameType::Value, kMaxShortTextPayload},
                                                       {FrameType::Failure, kMaxShortTextPayload}};
inline constexpr FrameRule kCheckAnswerRules[] = {
    {FrameType::Result, kMaxShortTextPayload, false, false},
    {FrameType::Finished, kMaxShortTextPayload}};
inline constexpr FrameRule kSourcesAnswerRules[] = {
    {FrameType::SourceDone, kMaxFramePayload, false, false}, {FrameType::Finished, 1, true}};
inline constexpr FrameRule kRequestRules[] = {{FrameType::Get, kMaxFramePayload},
                                              {FrameType::HostHeader, kMaxFramePayload},
                                              {FrameType::CheckStart, kMaxFramePayload},
                                              {FrameType::SourcesStart, kMaxFramePayload}};
// The gateway's conversation: its answer to GatewayListen, then status reports; what it takes.
inline constexpr FrameRule kGatewayListenAnswerRules[] = {
    {FrameType::GatewayListening, kMaxShortTextPayload},
    {FrameType::GatewayFailure, kMaxShortTextPayload}};
inline constexpr FrameRule kGatewayReportRules[] = {
    {FrameType::GatewayStatus, kMaxFramePayload, false, false}};
inline constexpr FrameRule kGatewayRequestRules[] = {
    {FrameType::GatewayListen, 2 + 4, true},
    {FrameType::GatewayPool, kMaxFramePayload},
    {FrameType::GatewayDirect, kMaxShortTextPayload},
    {FrameType::GatewayHealth, kMaxShortTextPayload}};
// A Get's answers: the page may take two bytes per byte of the body (UTF-16; a decoder never
// makes more code units than bytes).
struct GetAnswerRules
{
    explicit GetAnswerRules(std::uint64_t maxBodyBytes);
    FrameRule rules[2];
};

// Builds a payload.
class FrameWriter
{
public:
    explicit FrameWriter(FrameType type) { frame_.type = type; }
    FrameWriter& U8(std::uint8_t value) { return Raw(&value, sizeof value); }
    FrameWriter& U16(std::uint16_t value) { return Raw(&value, sizeof value); }
    FrameWriter& U32(std::uint32_t value) { return Raw(&value, sizeof value); }
    FrameWriter& I32(std::int32_t value) { return Raw(&value, sizeof value); }
    FrameWriter& I64(std::int64_t value) { return Raw(&value, sizeof value); }
    FrameWriter& U64(std::uint64_t value) { return Raw(&value, sizeof value); }
    FrameWriter& Text(std::string_view text);
    FrameWriter& Text16(std::u16string_view text); // no length: the rest of the payload
    Frame Take() { return std::move(frame_); }

private:
    FrameWriter& Raw(const void* data, std::size_t size);
    Frame frame_;
};

// Reads a payload; a read past its end sets failed() and yields zeros.
class FrameReader
{
public:
    explicit FrameReader(const Frame& frame) : rest_(frame.payload) {}
    std::uint8_t U8() { return Fixed<std::uint8_t>(); }
    std::uint16_t U16() { return Fixed<std::uint16_t>(); }
    std::uint32_t U32() { return Fixed<std::uint32_t>(); }
    std::int32_t I32() { return Fixed<std::int32_t>(); }
    std::int64_t I64() { return Fixed<std::int64_t>(); }
    std::uint64_t U64() { return Fixed<std::uint64_t>(); }
    std::string Text();
    std::u16string Text16();
    // True when every read was within the payload and nothing is left over.
    bool complete() const { return !failed_ && rest_.empty(); }
    bool failed() const { return failed_; }

private:
    template <typename T> T Fixed()
    {
        T value{};
        Raw(&value, sizeof value);
        return value;
    }
    void Raw(void* data, std::size_t size);
    std::string_view rest_;
    bool failed_ = false;
};

// Sends a whole frame; false when the other side has gone. Never raises SIGPIPE.
bool SendFrame(int socket, const Frame& frame);

enum class ReceiveStatus
{
    Received,
    TimedOut,   // the deadline passed, before the frame began or within it
    Cancelled,  // the cancel flag was raised, before the frame began or within it
    Closed,     // the other side hung up, or broke off within a frame
    Unexpected, // a kind the rules do not take at this point, or a payload of the wrong size
};

// How long a read may take. The cancel flag is looked at every kReceivePollMs, within a frame too.
struct ReceiveWait
{
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* cancel = nullptr;
};
inline constexpr int kReceivePollMs = 100;

// Reads the next frame, which must be of a kind in rules and within its size; the payload's memory
// grows with the bytes that arrive, never ahead of them by more than they are. Anything but
// Received leaves the stream out of step: the caller gives the other side up.
ReceiveStatus ReceiveFrame(int socket, Frame& frame, std::span<const FrameRule> rules,
                           const ReceiveWait& wait = {});
// The rule that took frame (null for none).
const FrameRule* RuleFor(const Frame& frame, std::span<const FrameRule> rules);
