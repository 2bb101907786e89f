// What earlier checks found for each proxy, kept between runs in $XDG_STATE_HOME/quillbox so that
// the next check asks the known good ones first and the known dead ones last. One record per
// address, port and listed type: the last result and when, and when it last worked. Credentials
// are not kept. Bounded: records older than kKeptFor go, and beyond kMaxBytes the least recently
// checked ones.
#pragma once

#include "CheckResult.h"
#include "ProxyEntry.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace userconfig {

// Seconds since the Unix epoch, as the file keeps times.
using UnixSeconds = std::int64_t;
UnixSeconds NowUnixSeconds();

struct CheckRecord
{
    UnixSeconds lastChecked = 0;
    UnixSeconds lastWorked = 0; // 0: not since the record began
    CheckFailure lastFailure = CheckFailure::None;
};

class CheckHistory
{
public:
    static constexpr std::chrono::hours kKeptFor{24 * 30};
    static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

    // False when the bytes are not a history file (then nothing of them is taken).
    [[nodiscard]] bool ReadBytes(std::string_view bytes);
    // The records of the last kKeptFor before `now`, at most kMaxBytes of them, the most
    // recently checked kept.
    std::string ToBytes(UnixSeconds now) const;

    // Takes a result that says something about the proxy itself; a failure on this side (no
    // network module, a local network error) is not the proxy's and is left out.
    void Record(ProxyProtocol protocol, const ProxyEntry& entry, const CheckResult& result,
                UnixSeconds now);
    const CheckRecord* Find(ProxyProtocol protocol, std::string_view host,
                            std::uint16_t port) const;
    std::size_t Size() const { return records_.size(); }

private:
    std::unordered_map<std::string, CheckRecord> records_; // by "TYPE host port"
};

std::filesystem::path CheckHistoryPath(); // $XDG_STATE_HOME/quillbox/check-history.txt

// A missing file is an empty history. A damaged one is set aside (renamed to "<name>.damaged",
// replacing an earlier one) and the history starts afresh; `note` then says so. False (and
// `note` says why) only when the file could not be read.
bool LoadCheckHistory(const std::filesystem::path& path, CheckHistory& history, std::string& note);

// Adds one check's results to the file: read again (another window may have written it
// meanwhile), recorded, bounded and written atomically. Safe from any thread; calls are taken
// one at a time.
bool RecordCheckResults(const std::filesystem::path& path, ProxyProtocol protocol,
                        const std::vector<ProxyEntry>& entries,
                        const std::vector<CheckResult>& results, UnixSeconds now,
                        std::string& error);

} // namespace userconfig
