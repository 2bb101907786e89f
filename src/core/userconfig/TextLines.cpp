/*
 * Cuts bytes into lines and puts them together again without loss. SplitLines stores the byte
 * order mark as a flag and each line end beside its text, and Join writes them back in the same
 * order. Ending and EndLastLine serve callers that add lines, while TrimBlanks and SplitTabs
 * return views into the caller's text, which has to outlive them.
 */
#include "TextLines.h"

namespace userconfig {

namespace {
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
}

RawText SplitLines(std::string_view bytes)
{
    RawText result;
    if (bytes.starts_with(ByteOrderMark)) {
        result.byteOrderMark = true;
        bytes.remove_prefix(ByteOrderMark.size());
    }
    // Bytes ending in a newline give no extra empty line: "a\n" is one line, and empty input is
    // none.
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        RawLine line;
        if (newline == std::string_view::npos) {
            line.text = bytes;
            bytes = {};
        } else {
            std::string_view text = bytes.substr(0, newline);
            // Only a '\r' right before '\n' belongs to the line end; any other stays in the text.
            if (text.ends_with('\r')) {
                text.remove_suffix(1);
                line.ending = "\r\n";
            } else {
                line.ending = "\n";
            }
            line.text = text;
            bytes.remove_prefix(newline + 1);
        }
        result.lines.push_back(std::move(line));
    }
    return result;
}

std::string RawText::Ending() const
{
    std::size_t crlf = 0;
    std::size_t lf = 0;
    for (const RawLine& line : lines) {
        if (line.ending == "\r\n")
            ++crlf;
        else if (line.ending == "\n")
            ++lf;
    }
    // A tie goes to "\n".
    return crlf > lf ? "\r\n" : "\n";
}

std::string RawText::Join() const
{
    std::string bytes;
    if (byteOrderMark)
        bytes = ByteOrderMark;
    for (const RawLine& line : lines) {
        bytes += line.text;
        bytes += line.ending;
    }
    return bytes;
}

void RawText::EndLastLine()
{
    if (!lines.empty() && lines.back().ending.empty())
        lines.back().ending = Ending();
}

std::string_view TrimBlanks(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> SplitTabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        // Without a tab the count is npos, so substr takes the whole rest; an empty line gives one
        // empty field.
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

} // namespace userconfig
