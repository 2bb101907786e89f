/*
 * Turns saved proxy settings into tab-separated text and back, and reads them from disk.
 * FormatSaved escapes each field before joining, and ParseSaved splits before unescaping, so the
 * two must change together. Parsing is all or nothing: one bad line rejects the whole text, and
 * LoadSaved then reports Failed rather than handing over part of the settings.
 */
#include "SaveFile.h"

#include <AtomicFile.h>
#include <TextLines.h>

namespace systemproxy {

namespace {

// Doubles as the format's signature: ParseSaved refuses text that does not begin with it, so after
// a change of wording, saves already on disk no longer load.
constexpr std::string_view Header = "# Quillbox: the desktop's proxy settings to put back";

// The result holds no raw tab or line break, which leaves those free to separate fields and lines.
// Backslash is doubled so that a literal \t in a value (two characters) becomes \\t and does not
// come back as a tab.
std::string Escape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Gives nothing for a backslash at the end or before a character that Escape never writes there.
std::optional<std::string> Unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

const SavedValue* SavedSettings::Find(const std::string& key) const
{
    for (const SavedValue& value : values) {
        if (value.key == key)
            return &value;
    }
    return nullptr;
}

// backend<TAB>name
// set<TAB>key<TAB>before<TAB>ours     or     unset<TAB>key<TAB>ours
std::string FormatSaved(const SavedSettings& saved)
{
    std::string text(Header);
    text += "\nbackend\t" + Escape(saved.backend) + "\n";
    for (const SavedValue& value : saved.values) {
        // An empty value still counts as set and leaves an empty field, which keeps it distinct
        // from a key that was not set.
        if (value.before)
            text += "set\t" + Escape(value.key) + "\t" + Escape(*value.before);
        else
            text += "unset\t" + Escape(value.key);
        text += "\t" + Escape(value.ours) + "\n";
    }
    return text;
}

std::optional<SavedSettings> ParseSaved(std::string_view text)
{
    if (!text.starts_with(Header))
        return std::nullopt;
    SavedSettings saved;
    bool haveBackend = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt; // cut short
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        // Skips the header too, which is still in the text at this point.
        if (line.starts_with('#'))
            continue;
        std::vector<std::optional<std::string>> fields;
        for (const std::string_view field : userconfig::SplitTabs(line))
            fields.push_back(Unescape(field));
        for (const auto& field : fields) {
            if (!field)
                return std::nullopt;
        }
        // A second backend line fails this test and ends in the rejection below.
        if (fields.size() == 2 && *fields[0] == "backend" && !haveBackend) {
            saved.backend = *fields[1];
            haveBackend = true;
        } else if (fields.size() == 4 && *fields[0] == "set") {
            saved.values.push_back({*fields[1], *fields[2], *fields[3]});
        } else if (fields.size() == 3 && *fields[0] == "unset") {
            saved.values.push_back({*fields[1], std::nullopt, *fields[2]});
        } else {
            return std::nullopt;
        }
    }
    if (!haveBackend)
        return std::nullopt;
    return saved;
}

LoadOutcome LoadSaved(const std::filesystem::path& path, SavedSettings& saved, std::string& error)
{
    std::string bytes;
    switch (userconfig::ReadWholeFile(path, bytes, error)) {
    case userconfig::ReadOutcome::Missing:
        return LoadOutcome::Missing;
    case userconfig::ReadOutcome::Failed:
        return LoadOutcome::Failed;
    case userconfig::ReadOutcome::Read:
        break;
    }
    std::optional<SavedSettings> parsed = ParseSaved(bytes);
    if (!parsed) {
        error = "系统代理的备份文件已损坏：" + path.string();
        return LoadOutcome::Failed;
    }
    // Assigned only after a full parse, so the caller's settings stay untouched on Missing and
    // Failed.
    saved = std::move(*parsed);
    return LoadOutcome::Loaded;
}

} // namespace systemproxy
