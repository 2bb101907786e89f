// A text file as the user's editor left it: lines with their own line ends, and a byte order mark.
// Joining them again gives the very same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

struct RawLine
{
    std::string text;   // without the line end
    std::string ending; // "\n", "\r\n", or empty on a last line without one
};

struct RawText
{
    bool byteOrderMark = false;
    std::vector<RawLine> lines;

    // The line end the file mostly uses, for lines the program adds; "\n" when there is none.
    std::string Ending() const;
    std::string Join() const;
    // Before a line goes after the last one, that one needs a line end.
    void EndLastLine();
};

RawText SplitLines(std::string_view bytes);

// Blanks at either end (space and tab) taken away.
std::string_view TrimBlanks(std::string_view text);

// The fields of a tab-separated line, empty ones included: "a\t\tb" gives "a", "", "b".
std::vector<std::string_view> SplitTabs(std::string_view line);

} // namespace userconfig
