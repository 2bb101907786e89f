/*
 * Turns a comma-separated list of host patterns and address ranges into two match lists, then
 * answers whether a target falls under one of them. Parse fills the match lists together with the
 * entry texts, which it also uses to drop repeats and which Text joins again. MatchesHost sends an
 * address literal to the ranges and everything else to the name patterns. Names are compared byte
 * by byte against suffixes that Parse has already put in lower case.
 */
#include "DirectRules.h"

#include <algorithm>

namespace routing {

namespace {

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A host name as DNS and the hosts file take it: labels of letters, digits, '-' and '_',
// dots between them, 253 characters at most.
bool IsHostName(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    // Counts the characters since the last dot. Zero at a dot refuses ".a" and "a..b", zero at the
    // end refuses "a.", and the 64th character of a label refuses the name.
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++label > 63)
            return false;
    }
    return label > 0;
}

// Whether host (any case, maybe with a final dot) is suffix or ends in "." + suffix.
bool NameMatches(std::string_view host, std::string_view suffix, bool self)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.size() < suffix.size())
        return false;
    const std::size_t start = host.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (LowerAscii(host[start + i]) != suffix[i])
            return false;
    if (start == 0)
        return self;
    return host[start - 1] == '.';
}

} // namespace

DirectRules DirectRules::Parse(std::string_view text, std::vector<std::string>* bad)
{
    DirectRules rules;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view written = Trim(text.substr(0, comma));
        // Without the npos case, comma + 1 would wrap to 0 and the loop would not end.
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        if (written.empty())
            continue;
        std::string entry;
        entry.reserve(written.size());
        for (const char c : written)
            entry += LowerAscii(c);
        // Repeats are judged by the written text, so "*.local" and ".local" both stay although
        // they match the same names.
        if (std::find(rules.entries_.begin(), rules.entries_.end(), entry) != rules.entries_.end())
            continue;

        if (const auto range = AddressRange::Parse(entry)) {
            rules.ranges_.push_back(*range);
        } else {
            std::string_view name = entry;
            bool self = true;
            if (name.starts_with("*.")) {
                name.remove_prefix(2);
                self = false;
            } else if (name.starts_with('.')) {
                name.remove_prefix(1);
                self = false;
            }
            // NameMatches drops a host's final dot as well, so both sides compare without it; the
            // entry text keeps it.
            if (!name.empty() && name.back() == '.')
                name.remove_suffix(1);
            // A name of digits and dots only would read as a partial address to some resolvers.
            const bool numeric = name.find_first_not_of("0123456789.") == std::string_view::npos;
            if (!IsHostName(name) || numeric) {
                if (bad)
                    bad->emplace_back(written);
                continue;
            }
            rules.names_.push_back({std::string(name), self});
        }
        // This comes last because name is a view into entry.
        rules.entries_.push_back(std::move(entry));
    }
    return rules;
}

std::string DirectRules::Text() const
{
    std::string text;
    for (const std::string& entry : entries_) {
        if (!text.empty())
            text += ',';
        text += entry;
    }
    return text;
}

bool DirectRules::MatchesHost(std::string_view host) const
{
    // Brackets come off "[::1]" because IpAddress::Parse takes the bare address.
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (const auto address = IpAddress::Parse(host))
        return MatchesAddress(*address);
    return MatchesName(host);
}

bool DirectRules::MatchesName(std::string_view name) const
{
    return std::any_of(names_.begin(), names_.end(), [&](const NamePattern& pattern) {
        return NameMatches(name, pattern.suffix, pattern.self);
    });
}

bool DirectRules::MatchesAddress(const IpAddress& address) const
{
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const AddressRange& range) { return range.Contains(address); });
}

} // namespace routing
