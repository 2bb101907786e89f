/*
 * Turns the gateway's upstreams into lines of text and back. Reading leaves the address,
 * credentials, port and type to the proxy list reader, then takes the latency and the findings
 * from the text it puts in the entry's location. Writing must therefore keep to what that reader
 * accepts, in the same order. A line that does not fit costs only itself, and a finding that was
 * not made is left out and comes back as the default.
 */
#include "GatewayPoolFile.h"

#include "AtomicFile.h"
#include "ReadProxyList.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace userconfig {

namespace {

// Compares with the same TypeText that GatewayPoolBytes writes, so a saved type is found again;
// for any other the caller drops the line.
std::optional<ProxyProtocol> ProtocolOfType(const std::u16string& type)
{
    for (const ProxyProtocol protocol :
         {ProxyProtocol::Http, ProxyProtocol::Socks4, ProxyProtocol::Socks5})
        if (type == TypeText(protocol))
            return protocol;
    return std::nullopt;
}

// Serves both writing and reading. NotJudged has no row: nothing is written for it, and a line
// without the word keeps that default. A new value needs a row here or it is lost on saving.
constexpr std::pair<Anonymity, std::string_view> kAnonymityWords[] = {
    {Anonymity::Unknown, "unknown"},
    {Anonymity::Transparent, "transparent"},
    {Anonymity::Anonymous, "anonymous"},
    {Anonymity::Elite, "elite"},
};

// The words are views into `text`, which must outlive them. Runs of spaces and tabs count as one
// break.
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        const std::size_t begin = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        // Blanks at the end of the text leave nothing after them, which must not become an empty
        // word.
        if (i > begin)
            words.push_back(text.substr(begin, i - begin));
    }
    return words;
}

// One "key=value" word after the latency. Words it does not know (from a later version, or
// misspelt by hand) leave what they would say unknown.
void ReadFinding(std::string_view word, GatewayUpstream& upstream)
{
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos)
        return;
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    if (key == "https") {
        if (value == "yes")
            upstream.https = UpstreamHttps::Supported;
        else if (value == "no")
            upstream.https = UpstreamHttps::NotSupported;
    } else if (key == "anonymity") {
        for (const auto& [anonymity, name] : kAnonymityWords)
            if (value == name)
                upstream.anonymity = anonymity;
    } else if (key == "country" && !CountryCodeOf(value).empty()) {
        upstream.countryCode = CountryCodeOf(value);
    }
}

} // namespace

// Any failure counts as NotSupported, a timeout or a network error too; only a check that was not
// made stays NotAsked.
UpstreamHttps UpstreamHttpsOf(HttpsSupport found)
{
    switch (found) {
    case HttpsSupport::NotChecked:
        return UpstreamHttps::NotAsked;
    case HttpsSupport::Supported:
        return UpstreamHttps::Supported;
    case HttpsSupport::TunnelRefused:
    case HttpsSupport::BadCertificate:
    case HttpsSupport::Timeout:
    case HttpsSupport::TlsFailed:
    case HttpsSupport::NetworkError:
        break;
    }
    return UpstreamHttps::NotSupported;
}

std::string CountryCodeOf(std::string_view text)
{
    // Plain ranges instead of isalpha, so that the locale has no say and a negative char does no
    // harm.
    const auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (text.size() != 2 || !letter(text[0]) || !letter(text[1]))
        return {};
    std::string code(text);
    for (char& c : code)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return code;
}

std::string GatewayPoolBytes(const std::vector<GatewayUpstream>& upstreams)
{
    std::string bytes;
    for (const GatewayUpstream& upstream : upstreams) {
        std::string address =
            HostPort(upstream.entry); // credentials percent-encoded, IPv6 bracketed
        // The port comes last, so the last colon is the one before it: "[::1]:8080" becomes
        // "[::1]". Searching from the front would cut inside an IPv6 address.
        address.erase(address.rfind(':'));
        bytes += address;
        bytes += ' ';
        bytes += std::to_string(upstream.entry.port);
        bytes += ' ';
        // Narrowing each unit to one byte keeps the text only if it is ASCII, so the type texts
        // must be.
        for (const char16_t c : TypeText(upstream.protocol))
            bytes += static_cast<char>(c);
        bytes += ' ';
        // A latency not measured (-1) is written as 0, because the reader drops a line with a
        // negative one; it comes back as 0.
        bytes += std::to_string(upstream.latencyMs < 0 ? 0 : upstream.latencyMs);
        if (upstream.https != UpstreamHttps::NotAsked)
            bytes += upstream.https == UpstreamHttps::Supported ? " https=yes" : " https=no";
        for (const auto& [anonymity, name] : kAnonymityWords)
            if (upstream.anonymity == anonymity)
                bytes += " anonymity=" + std::string(name);
        // Checked again here, so that a code that is not two letters is left out and cannot break
        // up the line.
        if (const std::string code = CountryCodeOf(upstream.countryCode); !code.empty())
            bytes += " country=" + code;
        bytes += '\n';
    }
    return bytes;
}

std::vector<GatewayUpstream> GatewayPoolFromBytes(std::string_view bytes)
{
    std::u16string text;
    text.reserve(bytes.size());
    // Without the step through unsigned char, byte 0xE9 would become 0xFFE9 where char is signed,
    // not 0x00E9.
    for (const char c : bytes) // anything but ASCII makes its line unreadable, as it should
        text += static_cast<char16_t>(static_cast<unsigned char>(c));
    std::vector<GatewayUpstream> upstreams;
    for (ProxyEntry& entry : ReadProxyList(text).entries) {
        const std::optional<ProxyProtocol> protocol = ProtocolOfType(entry.type);
        // Needs a name of its own: `words` and `digits` are views into it, and it outlives the
        // clearing of entry.location below.
        const std::string rest(entry.location.begin(), entry.location.end());
        const std::vector<std::string_view> words = Words(rest);
        long latency = 0;
        const std::string_view digits = words.empty() ? std::string_view() : words.front();
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), latency);
        // The first word must be a number to its end: "120 https=yes" gives 120, while "120ms"
        // drops the line.
        if (!protocol || digits.empty() || ec != std::errc() ||
            end != digits.data() + digits.size() || latency < 0)
            continue;
        // Both texts have been taken apart by now, and only the address, port and credentials are
        // to stay in the entry. This has to come before the entry is moved away.
        entry.type.clear();
        entry.location.clear();
        GatewayUpstream upstream;
        upstream.protocol = *protocol;
        upstream.entry = std::move(entry);
        upstream.latencyMs = latency;
        for (std::size_t i = 1; i < words.size(); ++i)
            ReadFinding(words[i], upstream);
        upstreams.push_back(std::move(upstream));
    }
    return upstreams;
}

// A missing file empties `upstreams`, while a failed read leaves them as they were.
bool LoadGatewayPool(const std::filesystem::path& path, std::vector<GatewayUpstream>& upstreams,
                     std::string& error)
{
    std::string bytes;
    switch (ReadWholeFile(path, bytes, error)) {
    case ReadOutcome::Missing:
        upstreams.clear();
        return true;
    case ReadOutcome::Failed:
        return false;
    case ReadOutcome::Read:
        break;
    }
    upstreams = GatewayPoolFromBytes(bytes);
    return true;
}

bool SaveGatewayPool(const std::filesystem::path& path,
                     const std::vector<GatewayUpstream>& upstreams, std::string& error)
{
    return WriteFileAtomically(path, GatewayPoolBytes(upstreams), error);
}

} // namespace userconfig
