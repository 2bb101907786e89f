/*
 * Keeps the last result of each proxy in a map, and turns that map into a text file and back. A
 * record's key is also the start of its line, so recording, finding, writing and reading must
 * build it alike. Reading is all or nothing: one line that does not parse refuses the whole file,
 * which is then set aside. Adding results loads the file, changes the history in memory and
 * replaces the file, all under one lock.
 */
#include "CheckHistoryFile.h"

#include "AtomicFile.h"
#include "ConfigPaths.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>

namespace userconfig {

namespace {

// ToBytes writes this first and ReadBytes demands it byte for byte, so after any change here the
// existing files count as damaged.
constexpr std::string_view kHeader = "# quillbox check history 1\n";

// The host must hold no space or newline, because ReadBytes splits the lines at them.
std::string Key(ProxyProtocol protocol, std::string_view host, std::uint16_t port)
{
    std::string key(SchemeOf(protocol));
    key += ' ';
    key += host;
    key += ' ';
    key += std::to_string(port);
    return key;
}

// The whole word up to the next space must be the number: "80x" fails, and so does 70000 for a
// 16-bit port. On failure `line` has not moved, though `out` may already be set.
template <typename T> bool ReadNumber(std::string_view& line, T& out)
{
    const std::size_t end = std::min(line.find(' '), line.size());
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + end, out);
    if (ec != std::errc() || rest != line.data() + end || end == 0)
        return false;
    // The last word has no space after it; the min keeps the cut from going past the end of the
    // line.
    line.remove_prefix(std::min(end + 1, line.size()));
    return true;
}

// Two spaces in a row give an empty word instead of being skipped, which is how an empty host
// comes to be refused.
std::string_view ReadWord(std::string_view& line)
{
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(std::min(end + 1, line.size()));
    return word;
}

bool SaysSomethingOfTheProxy(CheckFailure failure)
{
    return failure != CheckFailure::NetworkError && failure != CheckFailure::NoNetworkModule;
}

} // namespace

// The wall clock, because these times are compared with those of earlier runs; a steady clock's
// would mean nothing by then.
UnixSeconds NowUnixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool CheckHistory::ReadBytes(std::string_view bytes)
{
    // The old records go before anything is checked and the new ones are gathered aside, so a
    // false return leaves the history empty, not half filled.
    records_.clear();
    if (!bytes.starts_with(kHeader))
        return false;
    bytes.remove_prefix(kHeader.size());
    std::unordered_map<std::string, CheckRecord> read;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos)
            return false; // cut off: a write never leaves that
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        // "scheme host port last-checked last-worked failure"
        const std::string_view scheme = ReadWord(line);
        const std::string_view host = ReadWord(line);
        std::uint16_t port = 0;
        CheckRecord record;
        int failure = 0;
        // The reads run in the order of the fields on the line, and a word too many is refused as
        // well. The range test relies on None and NoNetworkModule being the lowest and highest
        // values of CheckFailure.
        if (!ReadNumber(line, port) || !ReadNumber(line, record.lastChecked) ||
            !ReadNumber(line, record.lastWorked) || !ReadNumber(line, failure) || !line.empty() ||
            host.empty() || port == 0 || failure < int(CheckFailure::None) ||
            failure > int(CheckFailure::NoNetworkModule))
            return false;
        std::optional<ProxyProtocol> protocol;
        for (ProxyProtocol candidate :
             {ProxyProtocol::Http, ProxyProtocol::Socks4, ProxyProtocol::Socks5}) {
            if (SchemeOf(candidate) == scheme)
                protocol = candidate;
        }
        if (!protocol)
            return false;
        record.lastFailure = CheckFailure(failure);
        // Of two lines with the same key, the later one counts.
        read[Key(*protocol, host, port)] = record;
    }
    records_ = std::move(read);
    return true;
}

std::string CheckHistory::ToBytes(UnixSeconds now) const
{
    // 30 days are 2,592,000 seconds: with `now` at 10,000,000 the limit is 7,408,000, and a record
    // checked in that very second is still kept.
    const UnixSeconds oldest =
        now - std::chrono::duration_cast<std::chrono::seconds>(kKeptFor).count();
    // Pointers into records_, which stays unchanged while they are in use, so that sorting copies
    // no records.
    std::vector<const std::pair<const std::string, CheckRecord>*> kept;
    kept.reserve(records_.size());
    for (const auto& record : records_) {
        if (record.second.lastChecked >= oldest)
            kept.push_back(&record);
    }
    // The most recently checked first, so that the cap drops the oldest; then by key, so that the
    // same history always gives the same bytes.
    std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
        if (a->second.lastChecked != b->second.lastChecked)
            return a->second.lastChecked > b->second.lastChecked;
        return a->first < b->first;
    });
    std::string bytes(kHeader);
    for (const auto* record : kept) {
        std::string line = record->first;
        line += ' ';
        line += std::to_string(record->second.lastChecked);
        line += ' ';
        line += std::to_string(record->second.lastWorked);
        line += ' ';
        line += std::to_string(int(record->second.lastFailure));
        line += '\n';
        // Stops at the first line that does not fit, even if a shorter one further on would, so
        // that no record is kept in place of a more recently checked one. The header counts
        // towards the limit.
        if (bytes.size() + line.size() > kMaxBytes)
            break;
        bytes += line;
    }
    return bytes;
}

void CheckHistory::Record(ProxyProtocol protocol, const ProxyEntry& entry,
                          const CheckResult& result, UnixSeconds now)
{
    if (!SaysSomethingOfTheProxy(result.failure))
        return;
    // A proxy not seen before starts with lastWorked 0. A failure leaves lastWorked alone: worked
    // at 100 and failed at 200 gives lastChecked 200, lastWorked 100.
    CheckRecord& record = records_[Key(protocol, entry.host, entry.port)];
    record.lastChecked = now;
    record.lastFailure = result.failure;
    if (result.Working())
        record.lastWorked = now;
}

// The pointer leads into the map: adding other records does not disturb it, but ReadBytes or
// assigning to the history ends its life.
const CheckRecord* CheckHistory::Find(ProxyProtocol protocol, std::string_view host,
                                      std::uint16_t port) const
{
    const auto found = records_.find(Key(protocol, host, port));
    return found == records_.end() ? nullptr : &found->second;
}

std::filesystem::path CheckHistoryPath()
{
    return StateFolder() / "check-history.txt";
}

bool LoadCheckHistory(const std::filesystem::path& path, CheckHistory& history, std::string& note)
{
    // Emptied first, so that a missing or unreadable file does not leave the caller's earlier
    // records in place.
    history = CheckHistory{};
    std::string bytes;
    switch (ReadWholeFile(path, bytes, note)) {
    case ReadOutcome::Missing:
        return true;
    case ReadOutcome::Failed:
        return false;
    case ReadOutcome::Read:
        break;
    }
    // Larger than any file written here: not ours to read.
    if (bytes.size() > 2 * CheckHistory::kMaxBytes || !history.ReadBytes(bytes)) {
        std::filesystem::path aside = path;
        aside += ".damaged";
        std::error_code ec;
        std::filesystem::rename(path, aside, ec);
        note = "检测记录已损坏，已移到 " + aside.filename().string() + "，重新开始记录";
    }
    return true;
}

bool RecordCheckResults(const std::filesystem::path& path, ProxyProtocol protocol,
                        const std::vector<ProxyEntry>& entries,
                        const std::vector<CheckResult>& results, UnixSeconds now,
                        std::string& error)
{
    // Held from loading to writing: otherwise two threads could load the same file, and the later
    // write would drop the results of the earlier one.
    static std::mutex oneAtATime;
    const std::lock_guard lock(oneAtATime);
    std::string note;
    CheckHistory history;
    if (!LoadCheckHistory(path, history, note)) {
        error = note; // a file that cannot be read is not written over
        return false;
    }
    for (const CheckResult& result : results) {
        // An index outside `entries` is passed over, as there is no address to record it under.
        if (result.index < entries.size())
            history.Record(protocol, entries[result.index], result, now);
    }
    if (!WriteFileAtomically(path, history.ToBytes(now), error))
        return false;
    // On success `error` carries the note of a damaged file, or is empty; only the return value
    // tells whether the results were saved.
    error = note;
    return true;
}

} // namespace userconfig
