#include "SourceAddress.h"

#include "TextLines.h"

namespace userconfig {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The parts between separators, trimmed. A separator is a '|' with a blank (or either end of the
// text) on both sides, so that a '|' inside a web address stays part of it.
std::vector<std::string_view> Parts(std::string_view address)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (address[i] == '|' && (i == 0 || IsBlank(address[i - 1])) &&
            (i + 1 == address.size() || IsBlank(address[i + 1]))) {
            parts.push_back(TrimBlanks(address.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(TrimBlanks(address.substr(start)));
    return parts;
}

bool CommentedOut(std::string_view part)
{
    return !part.empty() && part.front() == '#';
}

} // namespace

std::vector<std::string> AlternativesOf(std::string_view address)
{
    const std::vector<std::string_view> parts = Parts(address);
    if (parts.size() == 1)
        return {std::string(parts.front())};
    std::vector<std::string> alternatives;
    for (std::string_view part : parts) {
        if (!CommentedOut(part))
            alternatives.emplace_back(part);
    }
    return alternatives;
}

std::string AddressProblem(std::string_view address, FileCheck check)
{
    const std::vector<std::string_view> parts = Parts(address);
    // One location is checked as it always was: a '#' there is no comment but a bad location.
    if (parts.size() == 1)
        return LocationProblem(parts.front(), check);
    bool anyTried = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (CommentedOut(parts[i]))
            continue;
        anyTried = true;
        if (std::string why = LocationProblem(parts[i], check); !why.empty())
            return "第 " + std::to_string(i + 1) + " 个地址：" + why;
    }
    return anyTried ? std::string() : "所有地址都已注释掉";
}

std::optional<std::string> GitHubMirrorOf(std::string_view url)
{
    constexpr std::string_view prefix = "https://raw.githubusercontent.com/";
    if (url.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::string_view rest = url.substr(prefix.size());
    std::string_view fields[3];
    for (std::string_view& field : fields) {
        const std::size_t slash = rest.find('/');
        if (slash == 0 || slash == std::string_view::npos)
            return std::nullopt;
        field = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
    }
    if (rest.empty())
        return std::nullopt;
    return "https://cdn.jsdelivr.net/gh/" + std::string(fields[0]) + "/" + std::string(fields[1]) +
           "@" + std::string(fields[2]) + "/" + std::string(rest);
}

} // namespace userconfig
