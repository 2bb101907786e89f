/*
 * Edits INI text in place by keeping two parallel lists: the raw lines with their endings in raw_,
 * and in parsed_ what each line means, entry i describing line i. Lookups search parsed_, then cut
 * or replace bytes in raw_ at the offsets found there. An edit changes raw_ first and ends in
 * Reparse, because indices, offsets and groups are stale until then.
 */
#include "IniDocument.h"

namespace userconfig {

IniDocument IniDocument::FromBytes(std::string_view bytes)
{
    // A fresh document also has the default separator_, so one set on an earlier document has to
    // be set again.
    IniDocument document;
    document.raw_ = SplitLines(bytes);
    document.Reparse();
    return document;
}

// Classifies one line, given the group in force above it. Whatever is neither a header nor a key
// stays Other and keeps that group, so an unknown line does not end a section.
IniDocument::Parsed IniDocument::ParseLine(std::string_view text, const std::string& group)
{
    Parsed parsed;
    parsed.group = group;
    const std::string_view trimmed = TrimBlanks(text);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';')
        return parsed;
    if (trimmed.front() == '[') {
        // A header without its closing bracket, such as "[check", stays Other, and the keys below
        // it still belong to the group before.
        if (trimmed.back() == ']') {
            parsed.type = Parsed::Type::Group;
            parsed.group = TrimBlanks(trimmed.substr(1, trimmed.size() - 2));
        }
        return parsed;
    }
    // The first '=' splits the line, so "a=b=c" has key "a" and value "b=c". A '#' after the value
    // is part of the value.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return parsed;
    const std::string_view key = TrimBlanks(text.substr(0, equals));
    if (key.empty())
        return parsed;
    parsed.type = Parsed::Type::Key;
    parsed.key = key;
    const std::string_view afterEquals = text.substr(equals + 1);
    const std::string_view value = TrimBlanks(afterEquals);
    if (value.empty()) {
        // `key =` or `key=`: the new value goes after one blank, if there is one.
        parsed.valueBegin = equals + 1 + (afterEquals.starts_with(' ') ? 1 : 0);
        parsed.valueEnd = parsed.valueBegin;
    } else {
        // The offset is a pointer difference, which holds only while value is a view into text
        // itself. In "port = 80" the value spans 7 to 9.
        parsed.valueBegin = static_cast<std::size_t>(value.data() - text.data());
        parsed.valueEnd = parsed.valueBegin + value.size();
    }
    return parsed;
}

// Reads top to bottom, since a line's group comes from the line before it.
void IniDocument::Reparse()
{
    parsed_.clear();
    std::string group;
    for (const RawLine& line : raw_.lines) {
        parsed_.push_back(ParseLine(line.text, group));
        group = parsed_.back().group;
    }
}

std::optional<std::size_t> IniDocument::FindKey(std::string_view group, std::string_view key) const
{
    // Searches from the end so that the last of several copies wins, also when the group's header
    // appears more than once.
    for (std::size_t i = parsed_.size(); i-- > 0;) {
        if (parsed_[i].type == Parsed::Type::Key && parsed_[i].group == group &&
            parsed_[i].key == key)
            return i;
    }
    return std::nullopt;
}

std::optional<std::string> IniDocument::Value(std::string_view group, std::string_view key) const
{
    const std::optional<std::size_t> index = FindKey(group, key);
    if (!index)
        return std::nullopt;
    const Parsed& parsed = parsed_[*index];
    return raw_.lines[*index].text.substr(parsed.valueBegin, parsed.valueEnd - parsed.valueBegin);
}

void IniDocument::SetValue(std::string_view group, std::string_view key, std::string_view value)
{
    // A line break inside the value would split it over two lines at the next read, so each '\r'
    // or '\n' becomes one blank.
    std::string oneLine(TrimBlanks(value));
    for (char& c : oneLine) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    if (const std::optional<std::size_t> index = FindKey(group, key)) {
        const Parsed& parsed = parsed_[*index];
        // Only the value's span changes: "port = 80 " set to 8080 becomes "port = 8080 ", with the
        // trailing blank kept.
        raw_.lines[*index].text.replace(parsed.valueBegin, parsed.valueEnd - parsed.valueBegin,
                                        oneLine);
        Reparse();
        return;
    }
    const std::string ending = raw_.Ending();
    const RawLine newLine{std::string(key) + separator_ + oneLine, ending};

    // After the group's last key, or its header when it has none.
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i < parsed_.size(); ++i) {
        if (parsed_[i].group == group && parsed_[i].type != Parsed::Type::Other)
            anchor = i;
    }
    if (group.empty() && !anchor) {
        // A key of no group goes first, before any header.
        raw_.lines.insert(raw_.lines.begin(), newLine);
    } else if (anchor) {
        // A last line without a line break would run together with the new one, "a=1" and "b = 2"
        // giving "a=1b = 2", so it gets an ending first.
        if (raw_.lines[*anchor].ending.empty())
            raw_.lines[*anchor].ending = ending;
        raw_.lines.insert(raw_.lines.begin() + static_cast<std::ptrdiff_t>(*anchor + 1), newLine);
    } else {
        raw_.EndLastLine();
        // A blank line between groups, as people write them.
        if (!raw_.lines.empty() && !TrimBlanks(raw_.lines.back().text).empty())
            raw_.lines.push_back({"", ending});
        raw_.lines.push_back({"[" + std::string(group) + "]", ending});
        raw_.lines.push_back(newLine);
    }
    Reparse();
}

bool IniDocument::RemoveKey(std::string_view group, std::string_view key)
{
    bool removed = false;
    // Going backwards keeps the lower indices of parsed_ and raw_ matched while lines are erased;
    // going forwards, every index after the first erased line would be off.
    for (std::size_t i = parsed_.size(); i-- > 0;) {
        if (parsed_[i].type == Parsed::Type::Key && parsed_[i].group == group &&
            parsed_[i].key == key) {
            raw_.lines.erase(raw_.lines.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        }
    }
    if (removed)
        Reparse();
    return removed;
}

// Looks only at the first header of that name. The blank lines below it, up to the next header or
// the end, go with it.
bool IniDocument::RemoveGroupIfEmpty(std::string_view group)
{
    for (std::size_t header = 0; header < parsed_.size(); ++header) {
        if (parsed_[header].type != Parsed::Type::Group || parsed_[header].group != group)
            continue;
        std::size_t end = header + 1;
        for (; end < parsed_.size() && parsed_[end].type != Parsed::Type::Group; ++end) {
            if (!TrimBlanks(raw_.lines[end].text).empty())
                return false;
        }
        std::size_t begin = header;
        // At the end of the file, one blank line after text is the one SetValue put there.
        if (end == parsed_.size() && begin >= 2 && parsed_[begin - 1].type == Parsed::Type::Other &&
            TrimBlanks(raw_.lines[begin - 1].text).empty() &&
            !TrimBlanks(raw_.lines[begin - 2].text).empty())
            --begin;
        raw_.lines.erase(raw_.lines.begin() + static_cast<std::ptrdiff_t>(begin),
                         raw_.lines.begin() + static_cast<std::ptrdiff_t>(end));
        Reparse();
        return true;
    }
    return false;
}

} // namespace userconfig
