// sources.txt: the proxy lists to fetch, one `<kind> <address>` a line, as the user edits it; an
// address is one location or alternatives separated by " | " (SourceAddress.h).
// The model keeps every line, so that saving an unchanged file gives back the very same bytes
// and an edit touches only the line it is about.
#pragma once

#include "ProxyEntry.h"
#include "TextLines.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

struct SourceLine
{
    bool isSource = false; // false: a blank line, a comment or an unreadable line, kept verbatim
    bool enabled = false;  // a source commented out with `#` is disabled
    ProxyProtocol kind = ProxyProtocol::Http;
    std::string location; // the whole address, alternatives and all (AlternativesOf splits it)
    std::string text;     // the line as in the file, without its line end
    std::string problem;  // why a line that is no comment could not be read; empty otherwise
};

// A line that is neither a source, a comment nor blank: 1-based line number and why.
struct SourceProblem
{
    std::size_t line = 0;
    std::string reason;
};

class SourcesFile
{
public:
    // What first start writes, all enabled.
    static SourcesFile Defaults();

    static SourcesFile FromBytes(std::string_view bytes);

    enum class LoadOutcome
    {
        Loaded,
        Created, // there was no file: the defaults were written
        Failed,
    };
    // Reads `path`; when there is no file there, writes the defaults to it (never over an
    // existing one, not even an empty one). On Failed, `error` says why and the model holds the
    // defaults, unsaved.
    LoadOutcome LoadOrCreate(const std::filesystem::path& path, std::string& error);

    std::size_t LineCount() const { return lines_.size(); }
    const SourceLine& Line(std::size_t index) const { return lines_[index].line; }
    // The unreadable lines, numbered as they stand now.
    std::vector<SourceProblem> Problems() const;

    // Ticking removes the `#` (and one blank after it), unticking puts `# ` before the line; the
    // rest of the line stays as it was. False when `index` is no source.
    bool SetEnabled(std::size_t index, bool enabled);
    // Gives a source another kind or address; blanks and the `#` before the kind stay. False
    // (and no change) when `index` is no source or the address is not usable.
    bool SetSource(std::size_t index, ProxyProtocol kind, std::string_view location);
    // Appends `<kind> <address>`; false (and no change) when the address is not usable.
    bool Add(ProxyProtocol kind, std::string_view location, bool enabled = true);
    void Remove(std::size_t index);
    void ReplaceWithDefaults();

    std::string ToBytes() const;
    [[nodiscard]] bool Save(const std::filesystem::path& path, std::string& error) const;

private:
    struct Entry
    {
        SourceLine line;
        std::string ending;
    };
    bool byteOrderMark_ = false;
    std::vector<Entry> lines_;
};

// "http", "socks4", "socks5"; nullopt for anything else (any letter case is read).
std::optional<ProxyProtocol> KindNamed(std::string_view name);

} // namespace userconfig
