// A stand-in for the network module that misbehaves as QUILLBOX_TEST_MODULE_MISBEHAVIOUR says:
//   half-greeting        half a frame header instead of the greeting, then silence
//   slow-greeting        the greeting after 8 s, then silence
//   half-answer-header   greets, takes the request, sends half an answer's frame header
//   wrong-kind           answers a Get with a Result and a check with a Text
//   finished-then-ignore answers with Finished, then ignores the hang-up
//   huge-header          a frame header that claims 256 MiB of the request's answer kind, 1 KiB
//   large-claim          a header that claims 48 MiB (within a Get's limit), then 1 KiB
// and never ends by itself: only a kill ends it. With QUILLBOX_TEST_MODULE_LOG set it appends
// "request" to that file when a request has arrived.
#include "ChildProcess.h"
#include "NetworkProtocol.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kChannel = kChildChannelFd;

void SendRaw(const void* data, std::size_t size)
{
    [[maybe_unused]] const ssize_t sent = ::send(kChannel, data, size, MSG_NOSIGNAL);
}

void SendHead(FrameType type, std::uint32_t size, std::size_t bytes = 8)
{
    const std::uint32_t head[2] = {static_cast<std::uint32_t>(type), size};
    SendRaw(head, bytes);
}

[[noreturn]] void Linger()
{
    for (;;)
        ::pause();
}

void Greet()
{
    SendFrame(kChannel, FrameWriter(FrameType::Hello).U32(kNetworkProtocolVersion).Take());
}

Frame TakeRequest()
{
    Frame request;
    ReceiveFrame(kChannel, request, kRequestRules);
    if (const char* log = std::getenv("QUILLBOX_TEST_MODULE_LOG"))
        std::ofstream(log, std::ios::app) << "request\n";
    return request;
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    const char* chosen = std::getenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR");
    const std::string_view how = chosen != nullptr ? chosen : "";
    if (how == "half-greeting") {
        SendHead(FrameType::Hello, 4, 3);
        Linger();
    }
    if (how == "slow-greeting") {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        Greet();
        Linger();
    }
    Greet();
    const Frame request = TakeRequest();
    const bool check = request.type == FrameType::CheckStart;
    if (how == "half-answer-header") {
        SendHead(check ? FrameType::Result : FrameType::Text, 16, 4);
    } else if (how == "wrong-kind") {
        SendFrame(kChannel,
                  check ? FrameWriter(FrameType::Text).Text16(u"page").Take()
                        : FrameWriter(FrameType::Result).U64(0).I32(0).I64(200).I64(10).Take());
    } else if (how == "finished-then-ignore") {
        FrameWriter finished(FrameType::Finished);
        finished.U8(0);
        if (check)
            finished.Text("").Text(""); // no own address, no country
        SendFrame(kChannel, finished.Take());
    } else if (how == "huge-header" || how == "large-claim") {
        const std::uint32_t claimed = how == "huge-header" ? 256u << 20 : 48u << 20;
        SendHead(check ? FrameType::Result : FrameType::Text, claimed);
        const std::string some(1024, 'x');
        SendRaw(some.data(), some.size());
    }
    Linger();
}
