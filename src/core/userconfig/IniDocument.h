// An INI file as the user edits it: `[group]`, `key = value`, `#` and `;` comments. Changing a
// key rewrites only the value on its line; every other byte stays where it was.
#pragma once

#include "TextLines.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

class IniDocument
{
public:
    static IniDocument FromBytes(std::string_view bytes);

    // The value (blanks at either end taken away) of the last `key` in `group`; keys before the
    // first group header are in group "". Names are case-sensitive.
    std::optional<std::string> Value(std::string_view group, std::string_view key) const;

    // Rewrites the value of that key in place; a new key goes after the last key of its group, a
    // new group at the end of the file. Line breaks in `value` become blanks.
    void SetValue(std::string_view group, std::string_view key, std::string_view value);

    // Takes out every line of that key in `group`, so no earlier copy shows through. Returns
    // whether there was one.
    bool RemoveKey(std::string_view group, std::string_view key);

    // Takes out a group header with nothing but blank lines under it (and the blank line that
    // SetValue put before it). A comment under it keeps it.
    bool RemoveGroupIfEmpty(std::string_view group);

    // What goes between key and value on a line SetValue adds: " = " unless changed (files that
    // other programs write, such as KDE's, use "=").
    void SetNewKeySeparator(std::string_view separator) { separator_ = separator; }

    std::string ToBytes() const { return raw_.Join(); }

private:
    struct Parsed
    {
        enum class Type
        {
            Other, // blank, comment, or a line this reader does not know: kept as it is
            Group,
            Key,
        } type = Type::Other;
        std::string group; // the group the line is in (its own name for a header)
        std::string key;
        std::size_t valueBegin = 0; // the value's bytes within the line
        std::size_t valueEnd = 0;
    };
    static Parsed ParseLine(std::string_view text, const std::string& group);
    void Reparse();
    std::optional<std::size_t> FindKey(std::string_view group, std::string_view key) const;

    RawText raw_;
    std::vector<Parsed> parsed_;
    std::string separator_ = " = ";
};

} // namespace userconfig
