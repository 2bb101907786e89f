#include "FoundEntries.h"

#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace sourcereading {

namespace {

std::size_t HashKey(std::uint64_t key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
}

// The canonical text of every octet, its length in the last byte: an IPv4 host is four copies.
constexpr std::array<std::array<char, 4>, 256> kOctetText = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (unsigned octet = 0; octet < 256; ++octet) {
        std::array<char, 4>& text = table[octet];
        char length = 0;
        if (octet >= 100)
            text[length++] = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            text[length++] = static_cast<char>('0' + octet / 10 % 10);
        text[length++] = static_cast<char>('0' + octet % 10);
        text[3] = length;
    }
    return table;
}();

// Dotted decimal without leading zeros into `out` (room for 16); its length.
std::size_t WriteIpv4(std::uint32_t address, char* out)
{
    std::size_t length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const std::array<char, 4>& octet = kOctetText[(address >> shift) & 0xFF];
        std::memcpy(out + length, octet.data(), 4);
        length += static_cast<std::size_t>(octet[3]);
        out[length++] = '.';
    }
    return length - 1;
}

// An IPv4 host written into the entry's own string buffer (every IPv4 host fits it): converted
// in place where the entry is built, and copied with fixed sizes, so no call to memcpy.
struct Ipv4Host
{
    std::uint32_t address;

    operator std::string() const
    {
        char buffer[20];
        const std::size_t length = WriteIpv4(address, buffer);
        std::string host(buffer, buffer + 15);
        host.resize(length);
        return host;
    }
};

// A user or password from the reader's decoded bytes, which end in at least 15 spare bytes: the
// short ones, most of them, are copied with a fixed size into the string's own buffer.
struct UserInfoText
{
    const char* data;
    std::size_t size;

    operator std::string() const
    {
        if (size > 15)
            return std::string(data, size);
        std::string text(data, data + 15);
        text.resize(size);
        return text;
    }
};

// An IPv4 entry built where the entry list keeps it: emplace_back with this one argument converts
// it in place, strings and all (clang 14 has no parenthesised initialisation of aggregates, and a
// braced temporary would be moved).
struct Ipv4Entry
{
    ProxyProtocol protocol;
    Ipv4Host host;
    std::uint16_t port;
    const UserInfoText* user; // nullptr when the entry names no one
    const UserInfoText* password;

    operator SourceEntry() const
    {
        if (user == nullptr)
            return {protocol, host, port, {}, {}};
        return {protocol, host, port, *user, *password};
    }
};

} // namespace

// IPv4 keys in an open-addressing set sized once for all of them, and the entries built in full
// by their keys. The probes are random over a table larger than the caches, so each is
// prefetched a few entries ahead.
std::size_t MarkFresh(std::vector<Found>& found, std::size_t ipv4Count,
                      const std::vector<SourceEntry>& others)
{
    std::size_t slotCount = 16;
    while (slotCount * 5 < ipv4Count * 8) // at most 5/8 full: short probes, half the memory of 1/2
        slotCount *= 2;
    const std::size_t mask = slotCount - 1;
    std::vector<std::uint64_t> slots(slotCount, 0); // key + 1; 0 marks a free slot
    std::unordered_set<std::string> othersSeen;
    std::size_t nextOther = 0;
    constexpr std::size_t kAhead = 32;
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + kAhead < found.size() && found[i + kAhead].GetKind() != Found::kOther)
            __builtin_prefetch(&slots[HashKey(found[i + kAhead].Key() + 1) & mask], 1);
        Found& entry = found[i];
        if (entry.GetKind() == Found::kOther) {
            if (othersSeen.insert(SourceEntryKey(others[nextOther++])).second) {
                entry.MarkFresh();
                ++fresh;
            }
            continue;
        }
        const std::uint64_t stored = entry.Key() + 1;
        std::size_t slot = HashKey(stored) & mask;
        while (slots[slot] != 0 && slots[slot] != stored)
            slot = (slot + 1) & mask;
        if (slots[slot] == 0) {
            slots[slot] = stored;
            entry.MarkFresh();
            ++fresh;
        }
    }
    return fresh;
}

void AppendFreshEntries(std::vector<SourceEntry>& entries, const std::vector<Found>& found,
                        const std::vector<UserInfoSpan>& userInfos, std::string& userInfoBytes,
                        std::vector<SourceEntry>& others)
{
    std::size_t nextUserInfo = 0;
    std::size_t nextOther = 0;
    userInfoBytes.append(15, '\0'); // the spare bytes UserInfoText reads
    for (const Found& record : found) {
        const Found::Kind kind = record.GetKind();
        if (kind == Found::kOther) {
            SourceEntry& other = others[nextOther++];
            if (record.Fresh())
                entries.push_back(std::move(other));
            continue;
        }
        const UserInfoSpan* userInfo =
            kind == Found::kIpv4UserInfo ? &userInfos[nextUserInfo++] : nullptr;
        if (!record.Fresh())
            continue;
        const std::uint64_t key = record.Key();
        const auto protocol = static_cast<ProxyProtocol>(key >> 48);
        const Ipv4Host host{static_cast<std::uint32_t>(key)};
        const auto port = static_cast<std::uint16_t>(key >> 32);
        if (userInfo == nullptr) {
            entries.emplace_back(Ipv4Entry{protocol, host, port, nullptr, nullptr});
        } else {
            const char* const bytes = userInfoBytes.data() + userInfo->start;
            const UserInfoText user{bytes, userInfo->userSize};
            const UserInfoText password{bytes + userInfo->userSize, userInfo->passwordSize};
            entries.emplace_back(Ipv4Entry{protocol, host, port, &user, &password});
        }
    }
}

} // namespace sourcereading
