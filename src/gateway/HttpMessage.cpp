/*
 * Reads and writes the text of HTTP heads for a proxy, without touching a socket. HeadEnd finds
 * where a buffered head stops, ParseRequestHead turns it into an HttpRequestHead, and
 * ForwardedHead writes that out again for the next hop, while ConnectRequest asks an upstream for
 * a tunnel. The remaining functions judge a request's body and method, read a response's status
 * and build error replies. Parsing is strict and answers nullopt when in doubt; the writers copy
 * their input unescaped, so the control characters refused in parsing never reach a forwarded
 * head.
 */
#include "HttpMessage.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// The sizes are compared first because std::equal takes b's length on trust. The casts matter too:
// std::tolower is undefined for a negative char.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool IsToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

// Splits off the next line (without its LF and CR).
std::string_view NextLine(std::string_view& rest)
{
    // Without an LF the whole remainder is the line and rest becomes empty. Only one CR is taken
    // off, so a second one stays in the line for HasControls to find.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// A lone CR or a NUL would read as a line break or an end to some servers behind us.
bool HasControls(std::string_view line)
{
    return std::any_of(line.begin(), line.end(),
                       [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// These headers concern only the connection between client and gateway. ForwardedHead writes its
// own Connection and credentials instead. Transfer-Encoding is not among them: the body is framed
// by it, so it has to travel on.
bool Dropped(std::string_view name)
{
    return EqualsNoCase(name, "Proxy-Authorization") || EqualsNoCase(name, "Proxy-Connection") ||
           EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Keep-Alive");
}

std::string BasicCredentials(std::string_view user, std::string_view password)
{
    return "Proxy-Authorization: Basic " + Base64(std::string(user) + ":" + std::string(password)) +
           "\r\n";
}

} // namespace

// Returns the offset just past the empty line, or nullopt while more bytes are needed. Bare LF
// line ends count as well as CR LF. For "A\r\n\r\n" the LF at 2 is followed by CR and LF, which
// gives 5, the full size.
std::optional<std::size_t> HeadEnd(std::string_view buffer)
{
    for (std::size_t at = buffer.find('\n'); at != std::string_view::npos;
         at = buffer.find('\n', at + 1)) {
        if (at + 1 < buffer.size() && buffer[at + 1] == '\n')
            return at + 2;
        if (at + 2 < buffer.size() && buffer[at + 1] == '\r' && buffer[at + 2] == '\n')
            return at + 3;
    }
    return std::nullopt;
}

std::optional<HttpRequestHead> ParseRequestHead(std::string_view head)
{
    HttpRequestHead parsed;
    std::string_view rest = head;
    const std::string_view requestLine = NextLine(rest);
    if (HasControls(requestLine))
        return std::nullopt;
    // The target is all that lies between the first and the last space. A line with a single space
    // has no version and fails here; one with extra spaces leaves a space in the target, which is
    // refused below.
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return std::nullopt;
    parsed.method = std::string(requestLine.substr(0, firstSpace));
    parsed.requestTarget =
        std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    parsed.version = std::string(requestLine.substr(lastSpace + 1));
    if (!IsToken(parsed.method) || (parsed.version != "HTTP/1.1" && parsed.version != "HTTP/1.0") ||
        parsed.requestTarget.empty() || parsed.requestTarget.find(' ') != std::string::npos)
        return std::nullopt;

    for (;;) {
        if (rest.empty())
            return std::nullopt; // no empty line: not a whole head
        const std::string_view line = NextLine(rest);
        if (line.empty())
            break;
        if (HasControls(line))
            return std::nullopt;
        // IsToken allows no blanks, so a space before the colon and a folded line that starts with
        // one are both refused, as is an empty name.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
            return std::nullopt;
        parsed.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(Trim(line.substr(colon + 1))));
    }

    // A tunnel names only host and port, so originForm stays empty and parsing ends here.
    if (parsed.method == "CONNECT") {
        const auto target = ParseAuthority(parsed.requestTarget);
        if (!target)
            return std::nullopt;
        parsed.connect = true;
        parsed.target = *target;
        return parsed;
    }
    constexpr std::string_view kScheme = "http://";
    // Anything but an absolute http target is refused, a bare path included: without the host in
    // it there is no telling where to connect. The size test also demands something after the
    // scheme.
    if (parsed.requestTarget.size() <= kScheme.size() ||
        !EqualsNoCase(std::string_view(parsed.requestTarget).substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    const std::string_view afterScheme =
        std::string_view(parsed.requestTarget).substr(kScheme.size());
    // The authority ends at the first slash, question mark or hash. With "host:81?q=1#top" after
    // the scheme, it is "host:81" and the path starts as "?q=1#top"; the fragment is cut, as it is
    // never sent to a server, and a slash goes in front: "/?q=1".
    const auto pathAt = afterScheme.find_first_of("/?#");
    const auto target = ParseAuthority(afterScheme.substr(0, pathAt), 80);
    if (!target)
        return std::nullopt;
    parsed.target = *target;
    std::string_view path =
        pathAt == std::string_view::npos ? std::string_view() : afterScheme.substr(pathAt);
    path = path.substr(0, path.find('#'));
    parsed.originForm =
        path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return parsed;
}

// The absolute form is for an upstream that is an HTTP proxy, the origin form for the target's own
// server. Credentials go out only with the former, so that a target never sees those of an
// upstream.
std::string ForwardedHead(const HttpRequestHead& head, bool absoluteForm, std::string_view user,
                          std::string_view password)
{
    std::string out = head.method + " " + (absoluteForm ? head.requestTarget : head.originForm) +
                      " " + head.version + "\r\n";
    bool hasHost = false;
    for (const auto& [name, value] : head.headers) {
        if (Dropped(name))
            continue;
        hasHost = hasHost || EqualsNoCase(name, "Host");
        out += name + ": " + value + "\r\n";
    }
    // HTTP/1.1 demands a Host, so a missing one is made from the target, without the port when it
    // is 80. The cut is at the last colon because an IPv6 host has colons of its own.
    if (!hasHost) {
        const std::string authority = AuthorityOf(head.target);
        out += "Host: " +
               (head.target.port == 80 ? authority.substr(0, authority.rfind(':')) : authority) +
               "\r\n";
    }
    if (absoluteForm && (!user.empty() || !password.empty()))
        out += BasicCredentials(user, password);
    // The next hop is asked to close after its answer, so a connection carries one request. The
    // client's own Connection header was dropped above and cannot contradict this.
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string ConnectRequest(const Target& target, std::string_view user, std::string_view password)
{
    const std::string authority = AuthorityOf(target);
    std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // A user with an empty password still sends credentials, and so does a password alone; only
    // when both are empty is the header left out.
    if (!user.empty() || !password.empty())
        out += BasicCredentials(user, password);
    return out + "\r\n";
}

std::optional<int> ResponseStatus(std::string_view head)
{
    std::string_view rest = head;
    const std::string_view line = NextLine(rest);
    // Nine characters of version and space plus three digits make the 12. A line may end there,
    // without a reason, but "HTTP/1.1 2000" fails because a space must follow the third digit.
    if (line.size() < 12 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 "))
        return std::nullopt;
    const std::string_view code = line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// extraHeaders goes in as it is, so each header in it must end with CR LF. Content-Length counts
// the bytes of body, not its characters.
std::string ErrorResponse(int status, std::string_view reason, std::string_view body,
                          std::string_view extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) +
           "Connection: close\r\n\r\n" + std::string(body);
}

// Zero means no body, which is also the answer without a Content-Length. nullopt means the end
// cannot be known from the head: a Transfer-Encoding gives that even when a length came before it.
std::optional<std::size_t> BodyLength(const HttpRequestHead& head)
{
    std::optional<std::size_t> length = 0;
    bool sawLength = false;
    for (const auto& [name, value] : head.headers) {
        if (EqualsNoCase(name, "Transfer-Encoding"))
            return std::nullopt;
        if (!EqualsNoCase(name, "Content-Length"))
            continue;
        // from_chars accepts no plus sign and reports overflow, and the check of end refuses
        // leftovers such as the comma in "5, 5". The same length sent twice is accepted.
        const std::string_view digits = Trim(value);
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Two lengths that differ, or one that does not read: nobody can tell where it ends.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
            (sawLength && length != n))
            return std::nullopt;
        sawLength = true;
        length = n;
    }
    return length;
}

bool ExpectsContinue(const HttpRequestHead& head)
{
    for (const auto& [name, value] : head.headers)
        if (EqualsNoCase(name, "Expect") && EqualsNoCase(Trim(value), "100-continue"))
            return true;
    return false;
}

// Tells whether a request can be repeated without further effect. The comparison is exact, as HTTP
// methods are case-sensitive, and an unknown method counts as not repeatable.
bool IsIdempotent(std::string_view method)
{
    for (const std::string_view safe : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"})
        if (method == safe)
            return true;
    return false;
}

std::string Base64(std::string_view bytes)
{
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes become four digits of six bits each. The test adds to i, since subtracting 2
    // from a size below 2 would wrap around. The casts keep bytes above 0x7f from spreading their
    // sign over the others.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += kDigits[n & 63];
    }
    // One or two bytes are left: they are padded with zero bits and the missing digits become '='.
    // "M" is 77, whose top six bits give 19, 'T', and whose last two give 16, 'Q', so the result
    // is "TQ=="; "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
