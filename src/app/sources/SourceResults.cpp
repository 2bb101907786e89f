/*
 * Keeps the last outcome per source address in a map and mirrors it in a tab-separated text file.
 * Reading and recording first load the file once; recording changes memory alone, and Save drops
 * the addresses no longer named and writes the rest. The two conversion functions must agree on
 * the order and number of fields, and on the escaping that keeps tabs and line ends out of them.
 * The map sorts by address, so equal results give equal bytes, which Save uses to skip a needless
 * write.
 */
#include "SourceResults.h"

#include "AtomicFile.h"
#include "TextLines.h"

#include <charconv>
#include <cstdint>

namespace {

using Clock = std::chrono::system_clock;

// Starts with '#', which makes the reader skip it, and ends with the line end that the first
// result needs.
constexpr std::string_view kHeader =
    "# 青鸾盒：每个列表来源的上次结果，由程序写入；删除后显示为未获取。\n";

// A field holds no tab or line end: those and '%' are written as %XX.
std::string Escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (char c : text) {
        // '%' has to be escaped as well, or an address holding "%09" of its own would come back
        // with a tab.
        if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
            const auto byte = static_cast<unsigned char>(c);
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string Unescaped(std::string_view text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both characters after '%' must be hex digits, or the '%' is kept as it stands. "%09"
        // becomes a tab and i moves past the digits; "%2" at the end of a field stays "%2".
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
                text.data() + i + 3) {
            plain += static_cast<char>(value);
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

template <typename Number> bool ReadNumber(std::string_view text, Number& value)
{
    // The whole field has to be the number: "12x" stops early and an empty field has no digits, so
    // both are refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Fields: time (seconds since 1970), state, entries, not shown, milliseconds, failure, the mirror
// that answered, address, then a pair (where, why) for each location that failed.
constexpr std::size_t kFixedFields = 8;

} // namespace

std::string SourceResultsBytes(const std::map<std::string, SourceOutcome>& outcomes)
{
    std::string bytes(kHeader);
    for (const auto& [address, outcome] : outcomes) {
        // No line stands for not fetched: Last gives a default outcome for an address it does not
        // find.
        if (outcome.state == SourceOutcome::State::NotFetched)
            continue;
        // Parts of a second are dropped here, so a time read back can be slightly earlier than the
        // one recorded.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(outcome.at.time_since_epoch());
        bytes += std::to_string(seconds.count()) + '\t' +
                 (outcome.state == SourceOutcome::State::Fetched ? "fetched" : "failed") + '\t' +
                 std::to_string(outcome.entries) + '\t' + std::to_string(outcome.notShown) + '\t' +
                 std::to_string(outcome.took.count()) + '\t' + Escaped(outcome.failure) + '\t' +
                 Escaped(outcome.answeredBy) + '\t' + Escaped(address);
        for (const SourceOutcome::Miss& miss : outcome.misses)
            bytes += '\t' + Escaped(miss.where) + '\t' + Escaped(miss.why);
        bytes += '\n';
    }
    return bytes;
}

std::map<std::string, SourceOutcome> SourceResultsFromBytes(std::string_view bytes)
{
    std::map<std::string, SourceOutcome> outcomes;
    while (!bytes.empty()) {
        // Without a final line end, find gives npos: substr then takes all that is left and the
        // prefix removal empties bytes, which ends the loop.
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::vector<std::string_view> fields = userconfig::SplitTabs(line);
        // What follows the fixed fields must come in pairs: 8 fields mean no failed location and
        // 12 mean two, while 9 or 11 skip the line. This also keeps fields[i + 1] below in range.
        if (line.empty() || line.front() == '#' || fields.size() < kFixedFields ||
            (fields.size() - kFixedFields) % 2 != 0)
            continue;
        SourceOutcome outcome;
        std::int64_t seconds = 0;
        std::int64_t milliseconds = 0;
        if (fields[1] == "fetched")
            outcome.state = SourceOutcome::State::Fetched;
        else if (fields[1] == "failed")
            outcome.state = SourceOutcome::State::Failed;
        // An unknown state word leaves the state at NotFetched, so it drops the line just as a bad
        // number does.
        if (outcome.state == SourceOutcome::State::NotFetched || !ReadNumber(fields[0], seconds) ||
            !ReadNumber(fields[2], outcome.entries) || !ReadNumber(fields[3], outcome.notShown) ||
            !ReadNumber(fields[4], milliseconds))
            continue;
        outcome.at = Clock::time_point(std::chrono::seconds(seconds));
        outcome.took = std::chrono::milliseconds(milliseconds);
        outcome.failure = Unescaped(fields[5]);
        outcome.answeredBy = Unescaped(fields[6]);
        for (std::size_t i = kFixedFields; i < fields.size(); i += 2)
            outcome.misses.push_back({Unescaped(fields[i]), Unescaped(fields[i + 1])});
        // When an address occurs twice, the later line wins.
        outcomes[Unescaped(fields[7])] = std::move(outcome);
    }
    return outcomes;
}

SourceResults::SourceResults(std::filesystem::path file) : file_(std::move(file)) {}

void SourceResults::LoadOnce()
{
    if (loaded_)
        return;
    // Set before reading, so that a failed read is not tried again and cannot later replace
    // results recorded in this run.
    loaded_ = true;
    std::string bytes;
    std::string error;
    // A missing or unreadable file is no result yet; the next save writes a good one.
    if (userconfig::ReadWholeFile(file_, bytes, error) == userconfig::ReadOutcome::Read)
        outcomes_ = SourceResultsFromBytes(bytes);
}

SourceOutcome SourceResults::Last(const std::string& address)
{
    LoadOnce();
    const auto found = outcomes_.find(address);
    return found != outcomes_.end() ? found->second : SourceOutcome{};
}

void SourceResults::Record(const std::string& address, SourceOutcome outcome)
{
    LoadOnce();
    outcomes_[address] = std::move(outcome);
}

bool SourceResults::Save(const std::vector<std::string>& addresses, std::string& error)
{
    // Without this, a Save before any Last or Record would start from an empty map and wipe the
    // results in the file.
    LoadOnce();
    std::map<std::string, SourceOutcome> kept;
    for (const std::string& address : addresses) {
        if (const auto found = outcomes_.find(address); found != outcomes_.end())
            kept.insert(*found);
    }
    // Memory is cut down before the write, so the dropped addresses are forgotten even when
    // writing fails.
    outcomes_ = kept;
    std::string bytes;
    std::string readError;
    // Unchanged results leave the file alone.
    if (userconfig::ReadWholeFile(file_, bytes, readError) == userconfig::ReadOutcome::Read &&
        bytes == SourceResultsBytes(kept))
        return true;
    return userconfig::WriteFileAtomically(file_, SourceResultsBytes(kept), error);
}
