// The source reader on any text: never crashes, every entry is a proxy the check can use, no
// entry is given twice, what it gives is bounded by the text it read, and a reading in stretches
// gives what the one pass gives.
#include "FuzzInput.h"
#include "ReadSourceEntries.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_source_entries: %s\n", what);
    std::abort();
}

bool IsIpv4(const std::string& host)
{
    in_addr address{};
    // inet_pton takes dotted decimal without leading zeros only, the form the reader stores.
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& host)
{
    in6_addr address{};
    char canonical[INET6_ADDRSTRLEN];
    return inet_pton(AF_INET6, host.c_str(), &address) == 1 &&
           inet_ntop(AF_INET6, &address, canonical, sizeof canonical) != nullptr &&
           host == canonical;
}

bool IsHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253 || host.find('.') == std::string::npos)
        return false;
    for (const char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    }
    const char last = host[host.rfind('.') + 1];
    return last >= 'a' && last <= 'z';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::u16string text = fuzzinput::AsText(data, size);
    for (const ProxyProtocol kind : {ProxyProtocol::Http, ProxyProtocol::Socks5}) {
        const SourceReading reading = ReadSourceEntries(text, kind);
        std::set<std::string> keys;
        std::size_t entryText = 0;
        for (const SourceEntry& entry : reading.entries) {
            if (entry.port == 0)
                Fail("port 0");
            if (entry.protocol != ProxyProtocol::Http && entry.protocol != ProxyProtocol::Socks4 &&
                entry.protocol != ProxyProtocol::Socks5)
                Fail("a protocol no tab holds");
            if (!IsIpv4(entry.host) && !IsIpv6(entry.host) && !IsHostName(entry.host))
                Fail("a host that is no address and no host name");
            if (!keys.insert(SourceEntryKey(entry)).second)
                Fail("an entry given twice");
            // The shortest entry is "[::]:1"; credentials decode to fewer bytes than they take.
            entryText += 6 + entry.user.size() + entry.password.size();
        }
        if (entryText > text.size())
            Fail("more entries than the text has room for");
        if (reading.entries.size() + reading.duplicates + reading.otherSchemes + reading.refused >
            text.size())
            Fail("more findings than text units");
        if (kind != ProxyProtocol::Http)
            continue; // the stretches' threads are the costly part of a run: one kind is enough
        const SourceReading inParts = ReadSourceEntriesInParts(text, kind, 3);
        if (inParts.entries != reading.entries || inParts.duplicates != reading.duplicates ||
            inParts.otherSchemes != reading.otherSchemes || inParts.refused != reading.refused)
            Fail("a reading in stretches that differs from the one pass");
    }
    return 0;
}
