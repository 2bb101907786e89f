#include "SourceFetchFront.h"

#include "NetworkModuleProcess.h"

#include <QString>
#include <QtGlobal>
#include <algorithm>

namespace {

// How long past a source's own time-out the module may stay quiet before it counts as hung.
constexpr std::chrono::seconds kAnswerGrace{5};

Frame Encoded(const std::vector<SourceRequest>& requests, const SourceLimits& limits)
{
    FrameWriter request(FrameType::SourcesStart);
    request.I64(limits.connectTimeout.count())
        .I64(limits.totalTimeout.count())
        .U64(limits.maxBytes)
        .U64(limits.maxParallel)
        .U64(requests.size());
    for (const SourceRequest& source : requests) {
        request.I32(static_cast<std::int32_t>(source.kind))
            .U64(1 + source.mirrors.size())
            .Text(source.location);
        for (const std::string& mirror : source.mirrors)
            request.Text(mirror);
        request.Text(source.etag).Text(source.lastModified);
    }
    return request.Take();
}

// One SourceDone; false when it does not read or does not fit the request.
bool Decode(const Frame& frame, const std::vector<SourceRequest>& requests, SourceResult& result)
{
    FrameReader in(frame);
    result.index = in.U64();
    result.took = std::chrono::milliseconds(in.I64());
    result.failure = in.Text();
    result.answered = in.U64();
    const std::uint64_t failures = in.U64();
    if (in.failed() || result.index >= requests.size())
        return false;
    // One reason for each location tried and failed: before the one that answered, or all.
    const std::size_t tried = 1 + requests[result.index].mirrors.size();
    if (result.failure.empty() ? (result.answered >= tried || failures != result.answered)
                               : (failures == 0 || failures > tried))
        return false;
    for (std::uint64_t i = 0; i < failures && !in.failed(); ++i)
        result.failures.push_back(in.Text());
    const std::uint8_t notModified = in.U8();
    result.notModified = notModified == 1;
    result.etag = in.Text();
    result.lastModified = in.Text();
    if (notModified > 1 || (result.notModified && !result.failure.empty()))
        return false;
    const std::uint64_t placeCount = in.U64();
    // Each place takes at least 8 bytes: a count beyond that is a lie. An unchanged list has none.
    if (in.failed() || placeCount > frame.payload.size() / 8 ||
        (result.notModified && placeCount != 0))
        return false;
    std::vector<std::u16string>& places = result.places.texts;
    places.reserve(placeCount);
    for (std::uint64_t i = 0; i < placeCount && !in.failed(); ++i)
        places.push_back(QString::fromStdString(in.Text()).toStdU16String());
    const std::uint64_t entries = in.U64();
    // Each entry takes at least 4 + 8 + 2 + 8 + 8 + 4 bytes: a count beyond that is a lie.
    if (in.failed() || entries > frame.payload.size() / 34)
        return false;
    result.entries.reserve(entries);
    result.places.ofEntry.reserve(entries);
    for (std::uint64_t i = 0; i < entries && !in.failed(); ++i) {
        SourceEntry entry;
        const std::optional<ProxyProtocol> protocol = ProxyProtocolOf(in.I32());
        entry.host = in.Text();
        entry.port = in.U16();
        entry.user = in.Text();
        entry.password = in.Text();
        const std::uint32_t place = in.U32();
        if (!protocol || entry.port == 0 || entry.host.empty() || place >= places.size())
            return false;
        entry.protocol = *protocol;
        result.entries.push_back(std::move(entry));
        result.places.ofEntry.push_back(place);
    }
    return in.complete();
}

} // namespace

void FetchSourcesThroughModule(const std::vector<SourceRequest>& requests,
                               const SourceLimits& limits, const std::atomic<bool>* cancel,
                               const std::function<void(SourceResult&&)>& onResult)
{
    if (requests.empty())
        return;
    std::vector<bool> answered(requests.size(), false);
    std::string failure = "网络模块不可用";
    std::string error;
    std::unique_ptr<NetworkModuleProcess> module = NetworkModuleProcess::Start(error, cancel);
    if (module && module->Send(Encoded(requests, limits))) {
        failure = "网络错误"; // for sources it leaves unanswered
        // A source may try each of its locations for the whole time-out before it answers.
        std::size_t mostTried = 1;
        for (const SourceRequest& request : requests)
            mostTried = std::max(mostTried, 1 + request.mirrors.size());
        const std::chrono::milliseconds quietAtMost =
            limits.totalTimeout * static_cast<std::chrono::milliseconds::rep>(mostTried) +
            kAnswerGrace;
        for (;;) {
            Frame frame;
            const ReceiveWait wait{std::chrono::steady_clock::now() + quietAtMost, cancel};
            if (module->Receive(frame, kSourcesAnswerRules, wait) != ReceiveStatus::Received ||
                frame.type == FrameType::Finished)
                break;
            SourceResult result;
            if (!Decode(frame, requests, result) || answered[result.index]) {
                module->Kill(); // not the module speaking: give it up
                break;
            }
            answered[result.index] = true;
            onResult(std::move(result));
        }
    }
    if (module)
        module->End();
    module.reset();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (cancel != nullptr && *cancel)
            return;
        if (!answered[i]) {
            SourceResult unanswered;
            unanswered.index = i;
            unanswered.failure = failure;
            onResult(std::move(unanswered));
        }
    }
}
