/*
 * Keeps each line of the list as its original text together with what was read from it. Bytes are
 * cut up by SplitLines, Classify reads each line once, and ToBytes joins the stored texts and line
 * ends again, so lines that no edit touched come back byte for byte. Since ToBytes writes the text
 * alone while Problems and the setters look at the parsed fields, every edit has to change both in
 * the same call. Addresses are checked here with FileCheck::SyntaxOnly.
 */
#include "SourcesFile.h"

#include "AtomicFile.h"
#include "Locations.h"
#include "SourceAddress.h"

#include <array>

namespace userconfig {

namespace {

// Classify reads this like any other line: what follows the # does not begin with a kind name, so
// it stays a comment and does not become a switched-off source.
constexpr std::string_view Header =
    "# 青鸾盒的代理列表来源，每行一个：<类型> <地址>。类型为 http、socks4 或 socks5；"
    "地址为 http(s):// 网址或本地文件，可用“ | ”隔开备用地址（镜像），依次尝试到有一个成功为止；"
    "行首加 # 即停用。";

// The order here is also the order of the default lines within each site.
constexpr std::array<ProxyProtocol, 3> Kinds = {ProxyProtocol::Http, ProxyProtocol::Socks4,
                                                ProxyProtocol::Socks5};

std::string DefaultList(int site, ProxyProtocol kind)
{
    const std::string name(SchemeOf(kind));
    switch (site) {
    case 0:
        return "https://raw.githubusercontent.com/TheSpeedX/PROXY-List/master/" + name + ".txt";
    case 1:
        return "https://raw.githubusercontent.com/monosans/proxy-list/main/proxies/" + name +
               ".txt";
    default:
        return "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=" + name;
    }
}

// A list on GitHub with its mirror after it, for users who cannot reach GitHub's own host.
std::string DefaultAddress(int site, ProxyProtocol kind)
{
    std::string address = DefaultList(site, kind);
    // GitHubMirrorOf gives nothing for the third site, so its address stays a single location.
    if (const std::optional<std::string> mirror = GitHubMirrorOf(address))
        address += " | " + *mirror;
    return address;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// `<kind> <address>` with blanks around and between; the address runs to the end of the line,
// so a file path may hold blanks.
SourceLine ReadSource(std::string_view body)
{
    SourceLine line;
    body = TrimBlanks(body);
    std::size_t kindEnd = 0;
    while (kindEnd < body.size() && !IsBlank(body[kindEnd]))
        ++kindEnd;
    // A line holding only # arrives here as an empty name, which is no kind; Classify then drops
    // the problem, as for any other comment.
    const std::string_view kindName = body.substr(0, kindEnd);
    const std::optional<ProxyProtocol> kind = KindNamed(kindName);
    if (!kind) {
        line.problem = "未知类型 " + std::string(kindName);
        return line;
    }
    const std::string_view location = TrimBlanks(body.substr(kindEnd));
    if (location.empty()) {
        line.problem = "缺少地址";
        return line;
    }
    if (std::string why = AddressProblem(location, FileCheck::SyntaxOnly); !why.empty()) {
        line.problem = "地址无效：" + why;
        return line;
    }
    line.isSource = true;
    line.kind = *kind;
    line.location = location;
    return line;
}

// At most one # may stand before a source: "# http x" is a disabled source, but "# # http x" reads
// "#" as its kind and stays a comment. SetEnabled and SetSource rely on this.
SourceLine Classify(std::string_view text)
{
    const std::string_view trimmed = TrimBlanks(text);
    SourceLine line;
    if (trimmed.empty()) {
        // blank: kept
    } else if (trimmed.front() == '#') {
        // A comment whose rest is a source is that source, switched off; any other stays a
        // comment, and is no problem.
        SourceLine source = ReadSource(trimmed.substr(1));
        // ReadSource leaves enabled false, which is right for a source behind a #.
        if (source.isSource)
            line = std::move(source);
    } else {
        line = ReadSource(trimmed);
        line.enabled = line.isSource;
    }
    // Set last, because the moved-in or newly read line has no text yet, and taken untrimmed, so
    // that indentation and trailing blanks survive saving.
    line.text = text;
    return line;
}

} // namespace

std::optional<ProxyProtocol> KindNamed(std::string_view name)
{
    for (ProxyProtocol kind : Kinds) {
        const std::string_view scheme = SchemeOf(kind);
        // The sizes have to match first: this form of std::equal reads as many characters from
        // scheme as name has.
        if (name.size() == scheme.size() &&
            std::equal(name.begin(), name.end(), scheme.begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
            return kind;
    }
    return std::nullopt;
}

SourcesFile SourcesFile::Defaults()
{
    SourcesFile file;
    file.ReplaceWithDefaults();
    return file;
}

SourcesFile SourcesFile::FromBytes(std::string_view bytes)
{
    SourcesFile file;
    const RawText raw = SplitLines(bytes);
    file.byteOrderMark_ = raw.byteOrderMark;
    for (const RawLine& rawLine : raw.lines)
        file.lines_.push_back({Classify(rawLine.text), rawLine.ending});
    return file;
}

SourcesFile::LoadOutcome SourcesFile::LoadOrCreate(const std::filesystem::path& path,
                                                   std::string& error)
{
    std::string bytes;
    switch (ReadWholeFile(path, bytes, error)) {
    case ReadOutcome::Read:
        *this = FromBytes(bytes);
        return LoadOutcome::Loaded;
    // Nothing is written here: a file that is there but cannot be read must not be replaced by the
    // defaults.
    case ReadOutcome::Failed:
        *this = Defaults();
        return LoadOutcome::Failed;
    case ReadOutcome::Missing:
        break;
    }
    *this = Defaults();
    // Tells a write refused because the file has appeared since the read from one that failed for
    // another reason.
    bool existed = false;
    if (WriteFileAtomically(path, ToBytes(), error, Replace::OnlyIfMissing, &existed))
        return LoadOutcome::Created;
    // Someone wrote it in the meantime: theirs counts.
    if (existed && ReadWholeFile(path, bytes, error) == ReadOutcome::Read) {
        *this = FromBytes(bytes);
        return LoadOutcome::Loaded;
    }
    return LoadOutcome::Failed;
}

std::vector<SourceProblem> SourcesFile::Problems() const
{
    std::vector<SourceProblem> problems;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!lines_[i].line.problem.empty())
            problems.push_back({i + 1, lines_[i].line.problem});
    }
    return problems;
}

bool SourcesFile::SetEnabled(std::size_t index, bool enabled)
{
    if (index >= lines_.size() || !lines_[index].line.isSource)
        return false;
    SourceLine& line = lines_[index].line;
    if (line.enabled == enabled)
        return true;
    // "  # http a" becomes "  http a", and "#http a" loses only the #.
    if (enabled) {
        // Only blanks can stand before the `#` of a source line.
        const std::size_t hash = line.text.find('#');
        std::size_t end = hash + 1;
        if (end < line.text.size() && IsBlank(line.text[end]))
            ++end;
        line.text.erase(hash, end - hash);
    } else {
        // Goes before any indentation, so ticking the source again takes away exactly these two
        // characters and restores the line.
        line.text.insert(0, "# ");
    }
    line.enabled = enabled;
    return true;
}

bool SourcesFile::SetSource(std::size_t index, ProxyProtocol kind, std::string_view location)
{
    location = TrimBlanks(location);
    if (index >= lines_.size() || !lines_[index].line.isSource ||
        !AddressProblem(location, FileCheck::SyntaxOnly).empty())
        return false;
    SourceLine& line = lines_[index].line;
    // Compared after trimming, as the stored location is trimmed too. Returning here keeps the
    // user's own spelling, such as "HTTP   a", when nothing really changes.
    if (line.kind == kind && line.location == location)
        return true;
    // Only blanks and one `#` can stand before the kind of a source line.
    const std::size_t kindStart = line.text.find_first_not_of(" \t#");
    // Everything from the kind to the end of the line is rewritten: " #HTTP   a " set to socks5
    // and b becomes " #socks5 b". The # stays, so enabled needs no change.
    line.text.replace(kindStart, std::string::npos,
                      std::string(SchemeOf(kind)) + " " + std::string(location));
    line.kind = kind;
    line.location = location;
    return true;
}

bool SourcesFile::Add(ProxyProtocol kind, std::string_view location, bool enabled)
{
    location = TrimBlanks(location);
    if (!AddressProblem(location, FileCheck::SyntaxOnly).empty())
        return false;
    SourceLine line;
    line.isSource = true;
    line.enabled = enabled;
    line.kind = kind;
    line.location = location;
    line.text = (enabled ? "" : "# ") + std::string(SchemeOf(kind)) + " " + line.location;

    // Only the line ends are copied, as Ending counts nothing else. With two "\r\n" lines and a
    // last line without an end, both that line and the new one get "\r\n"; an empty model gives
    // "\n".
    RawText raw;
    for (const Entry& entry : lines_)
        raw.lines.push_back({{}, entry.ending});
    const std::string ending = raw.Ending();
    // Without this the new source would run on from the text of the last line.
    if (!lines_.empty() && lines_.back().ending.empty())
        lines_.back().ending = ending;
    lines_.push_back({std::move(line), ending});
    return true;
}

void SourcesFile::Remove(std::size_t index)
{
    // Any kind of line can go, comments included, and the indexes of the lines after it drop by
    // one; an index past the end does nothing.
    if (index < lines_.size())
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SourcesFile::ReplaceWithDefaults()
{
    byteOrderMark_ = false;
    lines_.clear();
    // This "\n" is the only line end Add finds to count, so all the default lines get it too.
    lines_.push_back({Classify(Header), "\n"});
    for (int site = 0; site < 3; ++site) {
        for (ProxyProtocol kind : Kinds)
            Add(kind, DefaultAddress(site, kind));
    }
}

std::string SourcesFile::ToBytes() const
{
    RawText raw;
    raw.byteOrderMark = byteOrderMark_;
    for (const Entry& entry : lines_)
        raw.lines.push_back({entry.line.text, entry.ending});
    return raw.Join();
}

bool SourcesFile::Save(const std::filesystem::path& path, std::string& error) const
{
    // Writes the model as it stands; changes made to the file since it was loaded are not merged
    // in.
    return WriteFileAtomically(path, ToBytes(), error);
}

} // namespace userconfig
