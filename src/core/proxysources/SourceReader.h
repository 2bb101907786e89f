// The reader's one pass over a text: from stop to stop (NextStop), what each kind of stop reads,
// and what it has found so far. The steps are in ReadSourceEntries.cpp; ParallelReading.cpp
// reads a long text in stretches, a reader each, and joins them.
#pragma once

#include "FoundEntries.h"
#include "ReadSourceEntries.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sourcereading {

struct DottedRun;
struct PortDigits;

// What a stretch of reading has found up to a point: the sizes of its lists and its counts.
struct Tally
{
    std::size_t found = 0;
    std::size_t userInfos = 0;
    std::size_t userInfoBytes = 0;
    std::size_t others = 0;
    std::size_t ipv4 = 0;
    std::size_t refused = 0;
    std::size_t otherSchemes = 0;
};

// A stop the reading took at `at`, with what it had found before it.
struct Stop
{
    std::size_t at;
    Tally before;
};

class SourceReader
{
public:
    SourceReader(std::u16string_view text, ProxyProtocol sourceKind)
        : text_(text), sourceKind_(sourceKind)
    {}

    // Reads from `from` up to the first stop at or after `until`, which is left unread (End()).
    // The stops taken below `recordBelow` are kept with their tallies, so that a reading of the
    // text before can join this one there (Stops()).
    void Read(std::size_t from, std::size_t until, std::size_t recordBelow);

    // Room for what `units` of text usually give, so that the lists are rarely copied, taken by
    // the thread that starts the reading: a stretch's thread then writes into memory the process
    // already has, not into fresh pages of its own.
    void Reserve(std::size_t units)
    {
        found_.reserve(units / 32 + 16);
        userInfos_.reserve(units / 256 + 4);
        userInfoBytes_.reserve(units / 32 + 16);
    }

    std::size_t End() const { return end_; }
    const std::vector<Stop>& Stops() const { return stops_; }

    // Takes on what `later` found from its stop `from` on, and where it ended: the two readings
    // are one from that stop, as a stop's reading depends on the stop alone.
    void Join(SourceReader& later, const Stop& from);

    // Drops the repeats and builds the entry list in text order, allocated once.
    SourceReading Finish();

private:
    // The steps of the pass, defined in ReadSourceEntries.cpp and used nowhere else: inline, as
    // the compiler inlines those more readily into the pass's loop.
    inline Tally Now() const;
    inline bool GluedBefore(std::size_t i) const;
    inline void AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port);
    inline void AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port,
                        std::string_view user, std::string_view password);
    inline void AddOther(SourceEntry entry);
    inline std::size_t AtDigit(std::size_t i);
    inline std::size_t AfterPort(const DottedRun& run, PortDigits digits);
    inline std::optional<std::size_t> AtPortFields(std::uint32_t address, std::uint16_t port,
                                                   std::size_t start);
    inline std::optional<std::size_t> FieldPort(std::size_t i) const;
    inline std::size_t AtBracket(std::size_t i);
    inline std::size_t AtColon(std::size_t i);
    inline std::size_t SkipAuthority(std::size_t i) const;
    inline std::optional<std::size_t> ReadUrl(ProxyProtocol protocol, std::size_t i);

    std::u16string_view text_;
    ProxyProtocol sourceKind_;
    SourceReading reading_;
    std::vector<Found> found_;
    std::vector<UserInfoSpan> userInfos_;
    std::string userInfoBytes_;
    std::vector<SourceEntry> others_; // host names and IPv6 addresses
    std::size_t ipv4Count_ = 0;
    std::vector<Stop> stops_;
    std::size_t end_ = 0;
};

} // namespace sourcereading
