#include "Locations.h"

#include <algorithm>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace userconfig {

namespace {

// `prefix` in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    // Only text is folded to lower case, so a prefix with a capital letter in it would never match
    // that letter. The size test comes first because std::equal reads prefix.size() characters of
    // text.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
               return (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) == lower;
           });
}

bool HasBlankOrControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, UTF-8 bytes would be negative where char is signed and would count as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

bool HasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Letters, digits, '-', '.', '_', and UTF-8 for internationalised names.
bool IsHostName(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
               (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
               byte >= 0x80;
    });
}

// Checks the characters and asks for at least one colon; it does not count groups, so this is a
// filter and not a full parse.
bool IsIpv6Literal(std::string_view host)
{
    return !host.empty() && host.find(':') != std::string_view::npos &&
           std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == ':' || c == '.';
           });
}

std::string PortProblem(std::string_view port)
{
    if (port.empty())
        return "缺少端口号";
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" is caught by the end
    // test, and a number too large for unsigned by ec.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        return "端口 " + std::string(port) + " 无效（须为 1–65535）";
    return {};
}

std::string AuthorityProblem(std::string_view authority)
{
    if (authority.empty())
        return "缺少主机名";
    if (authority.find('@') != std::string_view::npos)
        return "不支持在地址里写用户名和密码";
    std::string_view host = authority;
    std::string_view port;
    // Tells "host" from "host:": the first has no port and passes, the second has an empty one and
    // is refused by PortProblem.
    bool hasPort = false;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return "IPv6 地址缺少 ]";
        // For "[::1]:8080" close is 4, host becomes "::1" and rest ":8080". After the bracket only
        // a colon and a port may follow.
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return "主机名无效";
            hasPort = true;
            port = rest.substr(1);
        }
        if (!IsIpv6Literal(host))
            return "IPv6 地址无效";
    } else {
        // Splits at the first colon, so an IPv6 address without brackets does not pass: "::1"
        // leaves an empty host, and "fe80::1" leaves the port ":1".
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            hasPort = true;
        }
        if (host.empty())
            return "缺少主机名";
        if (!IsHostName(host))
            return "主机名 " + std::string(host) + " 无效";
    }
    return hasPort ? PortProblem(port) : std::string();
}

// Decodes each %XX into one byte; '+' stays a plus sign. Gives nullopt for a cut-off or non-hex
// sequence and for %00, which would end the path early in C calls such as stat.
std::optional<std::string> PercentDecoded(std::string_view text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size())
            return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3 || value == 0)
            return std::nullopt;
        result += static_cast<char>(value);
        // Skips the two hex digits; the loop's own step passes the '%'.
        i += 2;
    }
    return result;
}

// The path of a file:// address, or why there is none.
std::optional<std::string> FilePathOf(std::string_view url, std::string* problem)
{
    std::string_view rest = url.substr(std::string_view("file://").size());
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && StartsWithNoCase(host, "localhost"))) {
        if (problem)
            *problem = "只支持本机文件（file:///路径）";
        return std::nullopt;
    }
    if (slash == std::string_view::npos) {
        if (problem)
            *problem = "file:// 地址缺少绝对路径";
        return std::nullopt;
    }
    std::optional<std::string> path = PercentDecoded(rest.substr(slash));
    // Control characters are looked for after decoding, since "%0A" hides a line break that the
    // encoded text does not show.
    if (!path || HasControl(*path)) {
        if (problem)
            *problem = "file:// 地址里的 % 编码无效";
        return std::nullopt;
    }
    return path;
}

} // namespace

std::string WebAddressProblem(std::string_view url)
{
    if (url.empty())
        return "地址为空";
    if (HasBlankOrControl(url))
        return "地址里不能有空格或控制字符";
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return "须以 http:// 或 https:// 开头";
    const std::string_view scheme = url.substr(0, schemeEnd);
    // The prefix and length tests together admit just "http" and "https" in any case; "httpx" has
    // the right length but the wrong last letter.
    if (!StartsWithNoCase(scheme, "http") ||
        (scheme.size() != 4 && !(scheme.size() == 5 && (scheme[4] == 's' || scheme[4] == 'S'))))
        return "不支持 " + std::string(scheme) + "://，须为 http:// 或 https://";
    std::string_view rest = url.substr(schemeEnd + 3);
    return AuthorityProblem(rest.substr(0, rest.find_first_of("/?#")));
}

std::string LocationProblem(std::string_view location, FileCheck check)
{
    std::string path;
    if (location.empty())
        return "地址为空";
    if (StartsWithNoCase(location, "file://")) {
        std::string problem;
        std::optional<std::string> decoded = FilePathOf(location, &problem);
        if (!decoded)
            return problem;
        path = std::move(*decoded);
    } else if (location.front() == '/') {
        if (HasControl(location))
            return "路径里不能有控制字符";
        path = location;
    } else if (location.find("://") != std::string_view::npos) {
        return WebAddressProblem(location);
    } else {
        return "须为 http:// 或 https:// 网址，或本地文件的绝对路径";
    }
    if (check == FileCheck::SyntaxOnly)
        return {};
    struct stat st
    {
    };
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
    // is refused below. path is a std::string because these calls need a terminating null, which a
    // string_view does not promise.
    if (::stat(path.c_str(), &st) != 0)
        return "文件 " + path + " 不存在";
    if (!S_ISREG(st.st_mode))
        return path + " 不是普通文件";
    if (::access(path.c_str(), R_OK) != 0)
        return "文件 " + path + " 无法读取";
    return {};
}

std::optional<std::filesystem::path> LocalFileOf(std::string_view location)
{
    // After this check location is not empty, so front() is valid, and FilePathOf can be called
    // without a place for its reason.
    if (!LocationProblem(location, FileCheck::SyntaxOnly).empty())
        return std::nullopt;
    if (StartsWithNoCase(location, "file://"))
        return FilePathOf(location, nullptr);
    if (location.front() == '/')
        return std::filesystem::path(location);
    return std::nullopt;
}

} // namespace userconfig
