// [gateway] direct: the targets the gateway reaches itself, never through a stranger's proxy.
// A comma-separated list of host patterns and address ranges:
//   example.org     that name and every name under it
//   *.example.org   only the names under it
//   .local          only the names under it (the same as *.local)
//   192.168.1.20    that address; 10.0.0.0/8, fc00::/7 a range
// Names are matched as the client gave them; a range matches an address the client gave, or one
// the gateway resolved itself (only when a country rule made it resolve).
#pragma once

#include "IpAddress.h"

#include <string>
#include <string_view>
#include <vector>

namespace routing {

// localhost, the loopback, private and link-local ranges of IPv4 and IPv6, and .local names.
inline constexpr std::string_view kDefaultDirectText =
    "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,"
    "fe80::/10,.local";

class DirectRules
{
public:
    DirectRules() = default;
    // Reads the key's text. An entry that is neither a host pattern nor an address or range is
    // skipped and lands in bad, as written; empty entries (",,") are no entries.
    static DirectRules Parse(std::string_view text, std::vector<std::string>* bad = nullptr);

    // The entries as read, in a form both the file and the desktops' ignore lists take:
    // lower case, no blanks, each once.
    const std::vector<std::string>& Entries() const { return entries_; }
    // The entries joined by commas, as the file has them.
    std::string Text() const;
    bool Empty() const { return entries_.empty(); }

    // A target as the client named it: a host name, or an address literal (matched against the
    // addresses and ranges).
    bool MatchesHost(std::string_view host) const;
    bool MatchesAddress(const IpAddress& address) const;
    // A host name against the name patterns only (the caller knows it is no address).
    bool MatchesName(std::string_view name) const;

    bool operator==(const DirectRules& other) const { return entries_ == other.entries_; }

private:
    struct NamePattern
    {
        std::string suffix; // lower case, without a leading dot
        bool self = false;  // the name itself matches too, not only names under it
    };

    std::vector<std::string> entries_;
    std::vector<NamePattern> names_;
    std::vector<AddressRange> ranges_;
};

} // namespace routing
