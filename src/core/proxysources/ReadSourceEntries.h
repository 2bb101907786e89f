// Pulls every proxy out of the text a list source publishes: plain lists, proxy URLs, JSON, HTML
// tables, CSV and tab-separated files, or any mix of them. No Qt.
#pragma once

#include "ProxyEntry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SourceEntry
{
    ProxyProtocol protocol = ProxyProtocol::Http; // the tab the entry goes to
    // IPv4 in dotted decimal without leading zeros, IPv6 in its canonical form without brackets,
    // or an ASCII host name in lower case (as ProxyEntry::host).
    std::string host;
    std::uint16_t port = 0; // 1-65535
    std::string user;       // percent-decoded; empty when the text names none
    std::string password;   // percent-decoded; empty when the text names none

    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;
};

// Where entries are ("美国 DIGITALOCEAN-ASN", "未知"), as the network module looked them up: each
// text once, and per entry its number among them. Kept beside the entries, not in them, so that
// an entry stays small: a list of a quarter million entries is one block of them.
struct EntryPlaces
{
    std::vector<std::u16string> texts;
    std::vector<std::uint32_t> ofEntry; // per entry, an index into texts

    // The place of the entry at `index`; empty when it has none.
    std::u16string_view Of(std::size_t index) const
    {
        if (index >= ofEntry.size() || ofEntry[index] >= texts.size())
            return {};
        return texts[ofEntry[index]];
    }
};

struct SourceReading
{
    std::vector<SourceEntry> entries; // in text order, the first of each protocol, host and port
    std::size_t duplicates = 0;       // entries dropped as repeats of an earlier one
    std::size_t otherSchemes = 0;     // "scheme://" addresses of a protocol no tab holds
    std::size_t refused = 0;          // address-shaped text that gave no entry (see below)
};

// Reads, in one forward pass with a bounded look-ahead (linear time, never throws):
//   203.0.113.5:8080              the source's kind
//   socks5://203.0.113.5:1080     the scheme's tab: http, https -> HTTP; socks4, socks4a ->
//                                 SOCKS4; socks5, socks5h -> SOCKS5 (any case); other schemes
//                                 are counted in otherSchemes and skipped whole
//   http://user:pass@host:3128    credentials kept (percent-decoded)
//   http://Proxy.Example.net:80   host names only after a scheme; stored in lower case
//   [2001:db8::1]:8080            IPv6 in brackets, with or without a scheme
//   203.0.113.5:8080@HTTP#北京    a tag after the port, skipped whole: '@' after a port is never
//                                 credentials, which come before the host
//   203.0.113.5:8080:Germany      text after the port that is no login (the last of only three
//   203.0.113.5:8080:The Netherlands  fields, or with a blank inside before the line's end)
//   203.0.113.5:8080:user:pass    exactly four fields without blanks: the entry with the login
//                                 (percent-decoded, as after a scheme)
//   an IPv4 address whose port is the next field, with only blanks, line ends, , ; | : = quotes,
//   HTML tags and one key word naming a port ("port", "proxy_port") between them (at most 256
//   units): <td>203.0.113.5</td> <td>8080</td>, "ip": "203.0.113.5", "port": "8080",
//   203.0.113.5,8080,... and 203.0.113.5<TAB>8080.
// An IPv4 octet of up to three digits is read as decimal: "010" is ten, stored as "10" (lists
// mean decimal; URL parsers would read the zero as octal). Refused, and counted in refused:
// four dotted numbers with an octet over 255 or of four digits, glued to a letter, digit or
// one of . - : @ / % + before, or to more of an address after (1.2.3.4.5, 1.2.3.4a, 1.2.3.4:80a),
// a port of 0, over 65535 or of more than five digits, an address without a port (its "port"
// being the start of another address, a date or a decimal number), and an address of a known
// scheme that does not read, and "ip:port:" followed by more than four fields without a blank,
// a login that does not decode or more than 256 units before the line's end. Host names without
// a scheme give nothing.
// A long text (a megabyte and more) is read in stretches on as many threads as the processor
// runs at once (at most eight), with the same result.
SourceReading ReadSourceEntries(std::u16string_view text, ProxyProtocol sourceKind);

// The same reading, the text read in up to `parts` stretches that start at line starts, shared
// out among the processor's threads, and joined where the readings meet: the result is the
// one-pass reading's, whatever `parts`.
SourceReading ReadSourceEntriesInParts(std::u16string_view text, ProxyProtocol sourceKind,
                                       std::size_t parts);

// "socks5://203.0.113.5:1080": protocol, host and port, what makes two entries the same across
// sources (credentials do not count).
std::string SourceEntryKey(const SourceEntry& entry);

// The entry as a proxy URL with its credentials percent-encoded: "http://us%40r:pw@host:3128".
std::string SourceEntryUrl(const SourceEntry& entry);
