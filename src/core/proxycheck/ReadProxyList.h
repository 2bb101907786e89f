// Turns the list text of one tab into the proxies it names.
#pragma once

#include "ProxyEntry.h"

#include <cstddef>
#include <string_view>
#include <vector>

struct ProxyListReading
{
    std::vector<ProxyEntry> entries; // in list order, each address and port once
    std::size_t skippedLines = 0;    // non-blank lines without a valid address and port
    std::size_t duplicateLines = 0;  // lines naming an address and port seen earlier
};

// Reads "address port type location" lines (CR LF, LF or CR line ends). Blank lines are ignored.
ProxyListReading ReadProxyList(std::u16string_view listText);
