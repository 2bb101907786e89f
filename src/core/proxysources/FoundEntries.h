// What the reader's pass records of each entry it finds (one word, its key), and the entry list
// made of those records once the whole text is read, each repeat dropped.
#pragma once

#include "ReadSourceEntries.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sourcereading {

// One entry as the pass finds it, before duplicates are dropped: one word, so the pass writes
// little and the entry list is allocated once at its final size. User info spans and entries
// built in full are kept beside it in the same order.
class Found
{
public:
    enum Kind : std::uint64_t
    {
        kIpv4 = 0,                  // the key is all of it
        kIpv4UserInfo = 1ULL << 56, // with user info, the next span
        kOther = 2ULL << 56,        // the next entry built in full (host names, IPv6)
    };

    Found(std::uint64_t key, Kind kind) : word_(key | kind) {}

    std::uint64_t Key() const { return word_ & kKeyBits; } // protocol, port and IPv4 address
    Kind GetKind() const { return static_cast<Kind>(word_ & kKindBits); }
    bool Fresh() const { return (word_ & kFreshBit) != 0; }
    void MarkFresh() { word_ |= kFreshBit; }

private:
    static constexpr std::uint64_t kKeyBits = (1ULL << 50) - 1;
    static constexpr std::uint64_t kKindBits = 3ULL << 56;
    static constexpr std::uint64_t kFreshBit = 1ULL << 60;

    std::uint64_t word_;
};

// Decoded user and password, back to back in the reader's user info bytes: decoded while the
// text is in the caches, as the entries are built after the whole text has been read.
struct UserInfoSpan
{
    std::size_t start = 0;
    std::uint32_t userSize = 0;
    std::uint32_t passwordSize = 0;
};

inline std::uint64_t Ipv4Key(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port)
{
    return std::uint64_t{address} | std::uint64_t{port} << 32 | std::uint64_t(protocol) << 48;
}

// Marks the first of each entry fresh; how many are. `others` holds the entries built in full,
// one for each kOther, in order.
std::size_t MarkFresh(std::vector<Found>& found, std::size_t ipv4Count,
                      const std::vector<SourceEntry>& others);

// Appends the entries `found` marks fresh to `entries`, in text order: IPv4 entries built from
// their keys and user info spans, the others moved out of `others`.
void AppendFreshEntries(std::vector<SourceEntry>& entries, const std::vector<Found>& found,
                        const std::vector<UserInfoSpan>& userInfos, std::string& userInfoBytes,
                        std::vector<SourceEntry>& others);

} // namespace sourcereading
