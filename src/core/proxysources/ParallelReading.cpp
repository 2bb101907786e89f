// ReadSourceEntries and ReadSourceEntriesInParts: a long text read in stretches, each by a reader
// of its own on the processor's threads, and the readings joined into the one pass's.
#include "ReadSourceEntries.h"
#include "SourceReader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

using sourcereading::SourceReader;
using sourcereading::Stop;

namespace {

// A long text is read in stretches, each at least kMinPartUnits long, on up to kMaxThreads
// threads, kPartsPerThread stretches a thread so that the threads end at about the same time.
constexpr std::size_t kMinPartUnits = 1 << 18;
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kPartsPerThread = 4;
// How far past its start a stretch keeps its stops for the reading before it to join: beyond
// the longest look-ahead of one stop (a gap, a login), so that the two meet at once.
constexpr std::size_t kJoinWindow = 4096;

// The threads a long text is read on: as many as the processor runs at once, at most kMaxThreads.
// Asked once: the C library reads it from /sys.
std::size_t ThreadCount()
{
    static const std::size_t count =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    return count;
}

// Where the stretches of a reading in `parts` start: at the first line start after each
// `parts`th of the text (fewer where lines are longer than that).
std::vector<std::size_t> StretchStarts(std::u16string_view text, std::size_t parts)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t lineEnd = text.find(u'\n', text.size() / parts * k);
        if (lineEnd == std::u16string_view::npos)
            break;
        if (lineEnd + 1 > starts.back() && lineEnd + 1 < text.size())
            starts.push_back(lineEnd + 1);
    }
    return starts;
}

} // namespace

SourceReading ReadSourceEntries(std::u16string_view text, ProxyProtocol sourceKind)
{
    // Most texts are shorter than two stretches: they never ask for the processor's threads.
    if (text.size() < 2 * kMinPartUnits || ThreadCount() == 1)
        return ReadSourceEntriesInParts(text, sourceKind, 1);
    return ReadSourceEntriesInParts(
        text, sourceKind, std::min(ThreadCount() * kPartsPerThread, text.size() / kMinPartUnits));
}

SourceReading ReadSourceEntriesInParts(std::u16string_view text, ProxyProtocol sourceKind,
                                       std::size_t parts)
{
    const std::vector<std::size_t> starts = StretchStarts(text, std::max<std::size_t>(parts, 1));
    const std::size_t count = starts.size();
    const auto untilOf = [&](std::size_t k) {
        return k + 1 < count ? starts[k + 1] : text.size();
    };
    std::vector<SourceReader> readers(count, SourceReader(text, sourceKind));
    for (std::size_t k = 0; k < count; ++k)
        readers[k].Reserve(untilOf(k) - starts[k]);

    // The calling thread reads the first stretch, then it and the other threads take the next
    // unread stretch until none is left: a thread that a busy core slows down reads fewer. Each
    // stretch is read from its start on as if the reading began there, keeping the stops it took
    // near its start.
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> nextStretch = 1;
    const auto readStretches = [&] {
        for (std::size_t k = nextStretch++; k < count; k = nextStretch++) {
            try {
                readers[k].Read(starts[k], untilOf(k), starts[k] + kJoinWindow);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    {
        // A jthread joins when it goes, so a failure here never leaves one running.
        std::vector<std::jthread> threads;
        const std::size_t threadCount = count > 1 ? std::min(count, ThreadCount()) : 1;
        for (std::size_t t = 1; t < threadCount; ++t) {
            try {
                threads.emplace_back(readStretches);
            } catch (const std::system_error&) {
                break; // no more threads to be had: the ones there read the rest
            }
        }
        readers[0].Read(0, untilOf(0), 0);
        readStretches();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }

    // The one pass goes on from where the reading so far ended, the first stop past the
    // stretch before. From a stop that the next stretch's reading took too, the two readings are
    // the same; until they meet, the pass reads on itself, stop by stop, and where they do not
    // meet near the stretch's start (a look-ahead that ran far into it), it reads the stretch.
    SourceReader& whole = readers[0];
    for (std::size_t k = 1; k < count; ++k) {
        const std::vector<Stop>& stops = readers[k].Stops();
        while (true) {
            const std::size_t at = whole.End();
            const auto joint = std::lower_bound(
                stops.begin(), stops.end(), at,
                [](const Stop& stop, std::size_t position) { return stop.at < position; });
            if (joint == stops.end()) {
                whole.Read(at, untilOf(k), 0);
                break;
            }
            if (joint->at == at) {
                whole.Join(readers[k], *joint);
                break;
            }
            whole.Read(at, at + 1, 0); // this stop alone
        }
    }
    return whole.Finish();
}
