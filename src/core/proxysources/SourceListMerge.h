// Puts the entries of the list sources into the three lists after the built-in site's lines: one
// line per entry in the lists' own form ("address port type location"), each protocol, host and
// port once per list (the built-in lines count too), at most kMaxShownPerList lines per list.
#pragma once

#include "ProxyEntry.h"
#include "ReadSourceEntries.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class SourceListMerge
{
public:
    static constexpr std::size_t kMaxShownPerList = 200000;

    // The list text a tab holds already (the built-in site's lines), read for its entries.
    void AddExisting(ProxyProtocol list, std::u16string_view listText);

    struct Added
    {
        std::array<std::u16string, 3> text; // per list (ProxyProtocol order): "\n"-led lines
        std::size_t added = 0;
        std::size_t duplicates = 0;
        std::size_t notShown = 0; // over a list's limit: counted, not shown
    };
    // The lines one source adds, each with its entry's place ("未知" when it has none).
    Added Add(const std::vector<SourceEntry>& entries, const EntryPlaces& places);

private:
    std::unordered_set<std::string> seen_;
    std::array<std::size_t, 3> shown_{};
};

// What names a source where the user reads about it (the sources dialog): the host of a web
// address, the file name of a local file.
std::u16string SourceLabel(std::string_view location);
