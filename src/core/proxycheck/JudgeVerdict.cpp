/*
 * Finds in a judge's answer the address the request came from and any proxy headers, then grades
 * the proxy's anonymity from them. ReadJudgeEcho makes a lower-case copy, in which ValueOf looks
 * for the origin and HasProxyHeader for the header names. JudgeAnonymity takes that echo together
 * with the raw answer, which it searches for the user's own address. The answer is scanned as
 * text, not parsed, so a name counts only where the characters around it mark it as a key.
 */
#include "JudgeVerdict.h"

#include <algorithm>
#include <array>

namespace {

// Headers a proxy adds to what it forwards, in lower case. A judge shows them as JSON keys
// ("Via") or as CGI variables (HTTP_VIA).
constexpr std::array<std::string_view, 20> kProxyHeaders = {
    "via",
    "x-forwarded-for",
    "forwarded",
    "x-real-ip",
    "client-ip",
    "x-client-ip",
    "x-proxy-id",
    "proxy-connection",
    "x-forwarded",
    "forwarded-for",
    "x-originating-ip",
    "x-forwarded-host",
    "x-forwarded-server",
    "x-forwarded-proto",
    "x-cluster-client-ip",
    "x-proxy-connection",
    "x-bluecoat-via",
    "proxy-agent",
    "x-tinyproxy",
    "x-host",
};

// Changes ASCII letters only and keeps the length, so an offset found in the lower-case copy fits
// the original answer too.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Expects text already in lower case: a capital would count as the end of a name.
bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Strips carriage returns too, because ValueOf ends a line at the line feed and leaves the one of
// a CRLF pair in the value.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (IsSpace(text.front()) || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (IsSpace(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value after `name` in `lower` (the answer in lower case, same offsets as `answer`): a JSON
// string after "name": or the rest of the line after name =. Empty when there is none.
std::string_view ValueOf(std::string_view answer, std::string_view lower, std::string_view name)
{
    // A candidate that fails a test moves the search on by one character, so "origin" inside
    // "original" does not hide a real key further down.
    for (std::size_t at = lower.find(name); at != std::string_view::npos;
         at = lower.find(name, at + 1)) {
        const bool quoted = at > 0 && lower[at - 1] == '"';
        std::size_t i = at + name.size();
        if (i < lower.size() && IsNameChar(lower[i]))
            continue; // a longer name
        if (at > 0 && IsNameChar(lower[at - 1]))
            continue;
        if (quoted) {
            if (i >= lower.size() || lower[i] != '"')
                continue;
            ++i;
        }
        while (i < lower.size() && IsSpace(lower[i]))
            ++i;
        // The separator has to match the shape: a colon after a quoted key, an equals sign after a
        // bare one.
        if (i >= lower.size() || lower[i] != (quoted ? ':' : '='))
            continue;
        ++i;
        while (i < lower.size() && (IsSpace(lower[i]) || lower[i] == '\n' || lower[i] == '\r'))
            ++i;
        if (quoted) {
            if (i >= lower.size() || lower[i] != '"')
                continue;
            const std::size_t end = lower.find('"', i + 1);
            if (end == std::string_view::npos)
                continue;
            // The offsets come from the lower-case copy, but the value is cut from the answer and
            // keeps its case.
            return answer.substr(i + 1, end - i - 1);
        }
        // A line, perhaps in an HTML page: up to its end or the next tag.
        const std::size_t end = std::min(lower.find_first_of("\n<", i), lower.size());
        return Trim(answer.substr(i, end - i));
    }
    return {};
}

// The last of "a, b, c".
std::string_view LastAddress(std::string_view list)
{
    const std::size_t comma = list.rfind(',');
    return Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// Whether a header name a proxy adds stands as a key: "Via": in JSON, HTTP_VIA = or Via: at the
// start of a line.
bool HasProxyHeader(std::string_view lower)
{
    std::size_t i = 0;
    // Takes one whole name per round. i already stands behind that name when a test below fails,
    // so each continue makes progress.
    while (i < lower.size()) {
        if (!IsNameChar(lower[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < lower.size() && IsNameChar(lower[i]))
            ++i;
        std::string name(lower.substr(start, i - start));
        // Brings both spellings to the form in the table: "http_x_forwarded_for" becomes
        // "x_forwarded_for", then "x-forwarded-for".
        if (name.rfind("http_", 0) == 0)
            name.erase(0, 5);
        std::replace(name.begin(), name.end(), '_', '-');
        if (std::find(kProxyHeaders.begin(), kProxyHeaders.end(), name) == kProxyHeaders.end())
            continue;
        std::size_t before = start;
        while (before > 0 && IsSpace(lower[before - 1]))
            --before;
        const bool quoted = before == start && start > 0 && lower[start - 1] == '"';
        // Blanks before the name are allowed, as is the end of an HTML tag, so an indented line or
        // one after "<br>" still counts.
        const bool lineStart = before == 0 || lower[before - 1] == '\n' || lower[before - 1] == '>';
        std::size_t after = i;
        if (quoted) {
            if (after >= lower.size() || lower[after] != '"')
                continue;
            ++after;
        } else if (!lineStart) {
            continue;
        }
        while (after < lower.size() && IsSpace(lower[after]))
            ++after;
        // Without a separator the name is just a word in the text, such as "via" starting a
        // sentence.
        if (after < lower.size() && (lower[after] == ':' || (!quoted && lower[after] == '=')))
            return true;
    }
    return false;
}

} // namespace

// Prefers "origin" and turns to "remote_addr" only when that is missing or empty. The views point
// into the caller's answer; the echo keeps its own copy of the address.
JudgeEcho ReadJudgeEcho(std::string_view answer)
{
    std::string lower(answer);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    JudgeEcho echo;
    std::string_view origin = ValueOf(answer, lower, "origin");
    if (origin.empty())
        origin = ValueOf(answer, lower, "remote_addr");
    echo.origin = LastAddress(origin);
    echo.proxyHeaders = HasProxyHeader(lower);
    return echo;
}

bool ContainsAddress(std::string_view text, std::string_view address)
{
    if (address.empty())
        return false;
    const bool ipv6 = address.find(':') != std::string_view::npos;
    const auto partOfAddress = [ipv6](char c) {
        const char l = Lower(c);
        return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'z') || c == '.' || (ipv6 && c == ':');
    };
    for (std::size_t at = text.find(address); at != std::string_view::npos;
         at = text.find(address, at + 1)) {
        const std::size_t end = at + address.size();
        if ((at == 0 || !partOfAddress(text[at - 1])) &&
            (end == text.size() || !partOfAddress(text[end])))
            return true;
    }
    return false;
}

Anonymity JudgeAnonymity(std::string_view answerThroughProxy, const JudgeEcho& echo,
                         std::string_view ownAddress)
{
    // Has to come first: ContainsAddress is false for an empty address, so a proxy could be graded
    // Elite with nothing to compare.
    if (ownAddress.empty() || echo.origin.empty())
        return Anonymity::Unknown;
    if (ContainsAddress(answerThroughProxy, ownAddress))
        return Anonymity::Transparent;
    return echo.proxyHeaders ? Anonymity::Anonymous : Anonymity::Elite;
}
