// HttpClient in the program: each call is a request to the network module process, and a
// failure that comes back is thrown here as the same HttpError. Without a module, every Get fails
// like a failed fetch, before any request is made.
#include "HttpClient.h"
#include "IdleNetworkModule.h"

#include <chrono>
#include <string>
#include <utility>

HttpError::HttpError(Kind kind, const std::string& message, long status)
    : std::runtime_error(message), kind_(kind), status_(status)
{}

namespace {

using Kind = HttpError::Kind;
using Clock = std::chrono::steady_clock;

// How long past its own time-out the module may take to answer before it counts as hung.
constexpr std::chrono::seconds kAnswerGrace{5};

[[noreturn]] void ThrowFailure(const Frame& frame)
{
    FrameReader in(frame);
    const std::int32_t kind = in.I32();
    const long status = static_cast<long>(in.I64());
    const std::string message = in.Text();
    const bool known =
        kind >= static_cast<int>(Kind::Resolve) && kind <= static_cast<int>(Kind::Other);
    throw HttpError(known && in.complete() ? static_cast<Kind>(kind) : Kind::Other, message,
                    status);
}

// Sends request to a module, a kept one or a new one, and returns its final answer, one of rules
// but a Failure (a Failure is thrown). The module is kept for the next request unless it was given
// up: out of step, too slow, or cancelled, which also stops waiting for a starting module.
Frame Ask(const Frame& request, std::span<const FrameRule> rules, const std::atomic<bool>* cancel,
          Clock::duration timeout)
{
    if (cancel != nullptr && *cancel)
        throw HttpError(Kind::Other, "cancelled before the request");
    IdleNetworkModule& modules = IdleNetworkModule::Shared();
    std::string error;
    IdleNetworkModule::Taken taken = modules.Take(error, cancel);
    bool sent = taken.module && taken.module->Send(request);
    if (!sent && taken.kept) { // a kept module may have gone meanwhile: once more with a new one
        taken = {NetworkModuleProcess::Start(error, cancel), false};
        sent = taken.module && taken.module->Send(request);
    }
    if (!taken.module)
        throw HttpError(Kind::Other, "the network module could not be started: " + error);
    if (!sent)
        throw HttpError(Kind::Other, "the network module ended before the request");
    std::unique_ptr<NetworkModuleProcess> module = std::move(taken.module);
    Frame answer;
    switch (module->Receive(answer, rules, {Clock::now() + timeout + kAnswerGrace, cancel})) {
    case ReceiveStatus::Received:
        modules.Keep(std::move(module));
        if (answer.type == FrameType::Failure)
            ThrowFailure(answer);
        return answer;
    case ReceiveStatus::Cancelled:
        throw HttpError(Kind::Other, "cancelled");
    case ReceiveStatus::TimedOut:
        throw HttpError(Kind::Timeout, "the network module did not answer in time");
    case ReceiveStatus::Unexpected:
        throw HttpError(Kind::Other, "the network module answered out of turn");
    case ReceiveStatus::Closed:
        break;
    }
    throw HttpError(Kind::Other, "the network module ended without an answer");
}

} // namespace

std::string HostHeaderValue(const std::string& url)
{
    const Frame answer = Ask(FrameWriter(FrameType::HostHeader).Text(url).Take(),
                             kHostHeaderAnswerRules, nullptr, std::chrono::seconds(0));
    FrameReader in(answer);
    std::string value = in.Text();
    if (!in.complete())
        throw HttpError(Kind::Other, "the network module answered out of turn");
    return value;
}

HttpClient::HttpClient() : HttpClient(HttpLimits{}) {}

HttpClient::HttpClient(HttpLimits limits) : limits_(std::move(limits)) {}

HttpClient::~HttpClient() = default;

std::u16string HttpClient::Get(const std::string& url, const std::atomic<bool>* cancel)
{
    // The fuzzer's seam hands a function to the connection: that works only in one process.
    if (!limits_.abstractUnixSocket.empty() || limits_.onUnixConnected)
        throw HttpError(Kind::Other, "the Unix-socket test seam needs the client in process");
    const Frame request = FrameWriter(FrameType::Get)
                              .I64(limits_.connectTimeout.count())
                              .I64(limits_.totalTimeout.count())
                              .U64(limits_.maxBodyBytes)
                              .Text(url)
                              .Take();
    const GetAnswerRules answers(limits_.maxBodyBytes);
    const Frame answer = Ask(request, answers.rules, cancel, limits_.totalTimeout);
    FrameReader in(answer);
    return in.Text16();
}
