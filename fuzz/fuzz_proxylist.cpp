// The list reader on any text: never crashes, every entry it gives is a valid, unique proxy
// address, and every non-blank line is accounted for exactly once.
#include "FuzzInput.h"
#include "ReadProxyList.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// The abort is what makes a broken rule count as a crash, so the fuzzer stops and reports the
// input that caused it.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_proxylist: %s\n", what);
    std::abort();
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\u00A0' || c == u'\u3000';
}

// Lines with anything but blanks, counted independently of the reader.
std::size_t NonBlankLines(std::u16string_view text)
{
    std::size_t count = 0;
    bool content = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            // For "a\n \nb" the first line end adds 1, the blank line adds 0, and b is left to the
            // return below, which makes 2.
            count += content ? 1 : 0;
            content = false;
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else if (!IsBlank(c)) {
            content = true;
        }
    }
    // A last line with no line end after it is still pending here.
    return count + (content ? 1 : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::u16string text = fuzzinput::AsText(data, size);
    const ProxyListReading reading = ReadProxyList(text);

    std::set<std::string> seen;
    for (const ProxyEntry& entry : reading.entries) {
        if (entry.port == 0)
            Fail("port 0");
        if (entry.host.empty() || entry.host.size() > 253)
            Fail("host empty or too long");
        for (const char c : entry.host) {
            // Upper case fails too, so the reader has to give hosts in lower case; the colon lets
            // IPv6 addresses through.
            const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' ||
                                 c == '-' || c == ':';
            if (!allowed)
                Fail("a host with a character no address or host name has");
        }
        // The key leaves out type and location, so two entries that differ only in those are still
        // duplicates.
        if (!seen.insert(HostPort(entry)).second)
            Fail("an address and port given twice");
        for (const std::u16string* column : {&entry.type, &entry.location}) {
            for (const char16_t c : *column) {
                if (c == u'\r' || c == u'\n')
                    Fail("a line end inside a column");
            }
            // The emptiness test must come first, since front() and back() are undefined on an
            // empty string.
            if (!column->empty() && (IsBlank(column->front()) || IsBlank(column->back())))
                Fail("a column with blanks at an end");
        }
        if (entry.type.empty() && !entry.location.empty())
            Fail("a location without a type");
    }
    // A line that is dropped silently or counted twice breaks this sum: 3 entries, 1 skipped and 1
    // duplicate need exactly 5 non-blank lines.
    if (reading.entries.size() + reading.skippedLines + reading.duplicateLines !=
        NonBlankLines(text))
        Fail("the counts do not add up to the non-blank lines");
    return 0;
}
