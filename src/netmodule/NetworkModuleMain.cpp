// The network module: a process of its own that the program starts for its fetches and checks,
// so that libcurl and everything it loads (TLS, Kerberos, LDAP, SSH ...) live only as long as
// the network work does. It answers the program's requests on the socket it was handed (see
// NetworkProtocol.h) and ends when the program hangs up.
#include "ChildProcess.h"
#include "GeoDatabase.h"
#include "HttpClient.h"
#include "NetworkProtocol.h"
#include "OpenFileLimit.h"
#include "ProxyChecker.h"
#include "ReadSourceEntries.h"
#include "SourceFetcher.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr int kChannel = kChildChannelFd;

// The largest message a Failure carries: the program takes no larger one.
constexpr std::size_t kMaxMessage = kMaxShortTextPayload - 4 - 8 - 8;

Frame FailureFrame(HttpError::Kind kind, long status, std::string_view message)
{
    return FrameWriter(FrameType::Failure)
        .I32(static_cast<std::int32_t>(kind))
        .I64(status)
        .Text(message.substr(0, kMaxMessage))
        .Take();
}

// Get and HostHeader: one answer each.
Frame Answer(const Frame& request)
{
    FrameReader in(request);
    try {
        if (request.type == FrameType::HostHeader) {
            const std::string url = in.Text();
            if (!in.complete())
                return FailureFrame(HttpError::Kind::Other, 0, "unreadable request");
            const std::string value = HostHeaderValue(url);
            if (value.size() > kMaxMessage)
                return FailureFrame(HttpError::Kind::Other, 0, "host too long");
            return FrameWriter(FrameType::Value).Text(value).Take();
        }
        HttpLimits limits;
        limits.connectTimeout = std::chrono::milliseconds(in.I64());
        limits.totalTimeout = std::chrono::milliseconds(in.I64());
        limits.maxBodyBytes = in.U64();
        const std::string url = in.Text();
        if (!in.complete())
            return FailureFrame(HttpError::Kind::Other, 0, "unreadable request");
        HttpClient client(std::move(limits));
        return FrameWriter(FrameType::Text).Text16(client.Get(url)).Take();
    } catch (const HttpError& error) {
        return FailureFrame(error.kind(), error.status(), error.what());
    } catch (const std::exception& error) {
        return FailureFrame(HttpError::Kind::Other, 0, error.what());
    }
}

// Runs one check, sending each result as it comes, then Finished. Returns once the program has
// hung up: it does so after Finished, or at any time to stop the check.
int RunCheck(const Frame& request)
{
    FrameReader in(request);
    const auto protocol = static_cast<ProxyProtocol>(in.I32());
    const std::string checkUrl = in.Text();
    CheckLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(in.I64());
    limits.totalTimeout = std::chrono::milliseconds(in.I64());
    limits.maxConcurrent = in.U64();
    CheckOptions options;
    options.expect = in.Text();
    options.httpsUrl = in.Text();
    options.detectType = in.U8() != 0;
    options.testCaFile = in.Text();
    options.judgeUrl = in.Text();
    const std::uint64_t count = in.U64();
    std::vector<ProxyEntry> entries;
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
        ProxyEntry entry;
        entry.host = in.Text();
        entry.port = in.U16();
        entry.user = in.Text();
        entry.password = in.Text();
        entries.push_back(std::move(entry));
    }
    if (!in.complete())
        return 3;

    // Each slot holds a socket: the soft open-file limit (often 1,024) goes up as far as the hard
    // one allows; the engine holds no more transfers than the limit then leaves room for.
    RaiseFileLimitFor(limits.maxConcurrent);
    // Where each proxy is: the location database, opened with the first result and without the
    // IPv4 index, whose second of building no result should wait for; libloc's own lookup takes
    // microseconds per answer.
    std::vector<std::string> hosts;
    hosts.reserve(entries.size());
    for (const ProxyEntry& entry : entries)
        hosts.push_back(entry.host);
    std::unique_ptr<GeoDatabase> geo;
    const auto openGeo = [&geo]() -> GeoDatabase& {
        if (!geo)
            geo = std::make_unique<GeoDatabase>(GeoDatabase::kDefaultPath,
                                                GeoDatabase::Ipv4Index::None);
        return *geo;
    };
    ProxyChecker checker(checkUrl, limits, std::move(options));
    // The handlers run on the engine's thread; this thread only waits for the hang-up.
    checker.Start(
        protocol, std::move(entries),
        [&hosts, &openGeo](const CheckResult& result) {
            const std::string country = result.index < hosts.size()
                                            ? openGeo().Lookup(hosts[result.index]).countryCode
                                            : std::string();
            SendFrame(kChannel, FrameWriter(FrameType::Result)
                                    .U64(result.index)
                                    .I32(static_cast<std::int32_t>(result.failure))
                                    .I64(result.targetStatus)
                                    .I64(result.latencyMs)
                                    .U8(result.typeDetected ? 1 : 0)
                                    .I32(static_cast<std::int32_t>(result.detectedProtocol))
                                    .I32(static_cast<std::int32_t>(result.https))
                                    .I32(static_cast<std::int32_t>(result.anonymity))
                                    .Text(result.exitAddress.substr(0, 256))
                                    .Text(country)
                                    .Take());
        },
        [&openGeo](const CheckEnd& end) {
            // The user's own country, for the routes that send it direct.
            const std::string address = end.ownAddress.substr(0, 256);
            const std::string country =
                address.empty() ? std::string() : openGeo().Lookup(address).countryCode;
            SendFrame(kChannel, FrameWriter(FrameType::Finished)
                                    .U8(end.stopped ? 1 : 0)
                                    .Text(address)
                                    .Text(country)
                                    .Take());
        });
    Frame unexpected;
    ReceiveFrame(kChannel, unexpected, {}); // nothing is expected: returns on the hang-up
    checker.Stop();
    return 0;
}

// Fetches the sources, sending each one's entries as it ends, then Finished. Returns once the
// program has hung up: it does so after Finished, or at any time to stop the fetch.
int RunSources(const Frame& request)
{
    FrameReader in(request);
    SourceFetchLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(in.I64());
    limits.totalTimeout = std::chrono::milliseconds(in.I64());
    limits.maxBytes = in.U64();
    limits.maxParallel = in.U64();
    const std::uint64_t count = in.U64();
    std::vector<SourceToFetch> sources;
    std::vector<ProxyProtocol> kinds;
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
        kinds.push_back(static_cast<ProxyProtocol>(in.I32()));
        const std::uint64_t alternatives = in.U64();
        // Each text takes at least its 8-byte length: a count beyond that is a lie.
        if (alternatives > request.payload.size() / 8)
            return 3;
        SourceToFetch& source = sources.emplace_back();
        for (std::uint64_t k = 0; k < alternatives && !in.failed(); ++k)
            source.locations.push_back(in.Text());
        source.etag = in.Text();
        source.lastModified = in.Text();
    }
    if (!in.complete())
        return 3;

    std::atomic<bool> hungUp = false;
    std::thread fetcher([&] {
        // The database is indexed while the first sources download.
        std::future<std::unique_ptr<GeoDatabase>> opening =
            std::async(std::launch::async, [] { return std::make_unique<GeoDatabase>(); });
        std::unique_ptr<GeoDatabase> geo;
        FetchSources(sources, limits, &hungUp, [&](SourceFetched&& fetched) {
            const SourceReading reading =
                fetched.failure.empty() ? ReadSourceEntries(fetched.text, kinds[fetched.index])
                                        : SourceReading{};
            std::u16string().swap(fetched.text);
            if (!geo)
                geo = opening.get();
            // Each place once per frame, then per entry its number among them.
            std::vector<std::string> places;
            std::unordered_map<std::string, std::uint32_t> placeNumbers;
            std::vector<std::uint32_t> placeOfEntry;
            placeOfEntry.reserve(reading.entries.size());
            for (const SourceEntry& entry : reading.entries) {
                const auto [found, added] =
                    placeNumbers.try_emplace(std::string(geo->LocationText(entry.host)),
                                             static_cast<std::uint32_t>(places.size()));
                if (added)
                    places.push_back(found->first);
                placeOfEntry.push_back(found->second);
            }
            geo->DropReadPages();
            FrameWriter done(FrameType::SourceDone);
            done.U64(fetched.index)
                .I64(fetched.took.count())
                .Text(fetched.failure)
                .U64(fetched.answered)
                .U64(fetched.failures.size());
            for (const std::string& failure : fetched.failures)
                done.Text(failure);
            done.U8(fetched.notModified ? 1 : 0).Text(fetched.etag).Text(fetched.lastModified);
            done.U64(places.size());
            for (const std::string& place : places)
                done.Text(place);
            done.U64(reading.entries.size());
            for (std::size_t i = 0; i < reading.entries.size(); ++i) {
                const SourceEntry& entry = reading.entries[i];
                done.I32(static_cast<std::int32_t>(entry.protocol))
                    .Text(entry.host)
                    .U16(entry.port)
                    .Text(entry.user)
                    .Text(entry.password)
                    .U32(placeOfEntry[i]);
            }
            if (!SendFrame(kChannel, done.Take()))
                hungUp = true;
        });
        SendFrame(kChannel, FrameWriter(FrameType::Finished).U8(hungUp ? 1 : 0).Take());
    });
    Frame unexpected;
    ReceiveFrame(kChannel, unexpected, {}); // nothing is expected: returns on the hang-up
    hungUp = true;
    fetcher.join();
    return 0;
}

} // namespace

int main()
{
    MakeStandardDescriptorsValid();
    if (!StartedWithChannel(
            "quillbox-network: the network module of quillbox; quillbox starts it\n"))
        return 2;
    std::signal(SIGPIPE, SIG_IGN); // a hang-up shows as a failed send
    if (!SendFrame(kChannel, FrameWriter(FrameType::Hello).U32(kNetworkProtocolVersion).Take()))
        return 0;
    for (;;) {
        Frame request;
        if (ReceiveFrame(kChannel, request, kRequestRules) != ReceiveStatus::Received)
            return 0;
        switch (request.type) {
        case FrameType::Get:
        case FrameType::HostHeader:
            if (!SendFrame(kChannel, Answer(request)))
                return 0;
            break;
        case FrameType::CheckStart:
            return RunCheck(request);
        case FrameType::SourcesStart:
            return RunSources(request);
        default:
            return 3;
        }
    }
}
