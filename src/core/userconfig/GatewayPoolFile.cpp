#include "GatewayPoolFile.h"

#include "AtomicFile.h"
#include "ReadProxyList.h"

#include <charconv>
#include <optional>

namespace userconfig {

namespace {

std::optional<ProxyProtocol> ProtocolOfType(const std::u16string& type)
{
    for (const ProxyProtocol protocol :
         {ProxyProtocol::Http, ProxyProtocol::Socks4, ProxyProtocol::Socks5})
        if (type == TypeText(protocol))
            return protocol;
    return std::nullopt;
}

} // namespace

std::string GatewayPoolBytes(const std::vector<GatewayUpstream>& upstreams)
{
    std::string bytes;
    for (const GatewayUpstream& upstream : upstreams) {
        std::string address =
            HostPort(upstream.entry); // credentials percent-encoded, IPv6 bracketed
        address.erase(address.rfind(':'));
        bytes += address;
        bytes += ' ';
        bytes += std::to_string(upstream.entry.port);
        bytes += ' ';
        for (const char16_t c : TypeText(upstream.protocol))
            bytes += static_cast<char>(c);
        bytes += ' ';
        bytes += std::to_string(upstream.latencyMs < 0 ? 0 : upstream.latencyMs);
        bytes += '\n';
    }
    return bytes;
}

std::vector<GatewayUpstream> GatewayPoolFromBytes(std::string_view bytes)
{
    std::u16string text;
    text.reserve(bytes.size());
    for (const char c : bytes) // anything but ASCII makes its line unreadable, as it should
        text += static_cast<char16_t>(static_cast<unsigned char>(c));
    std::vector<GatewayUpstream> upstreams;
    for (ProxyEntry& entry : ReadProxyList(text).entries) {
        const std::optional<ProxyProtocol> protocol = ProtocolOfType(entry.type);
        long latency = 0;
        const std::string digits(entry.location.begin(), entry.location.end());
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), latency);
        if (!protocol || ec != std::errc() || end != digits.data() + digits.size() || latency < 0)
            continue;
        entry.type.clear();
        entry.location.clear();
        upstreams.push_back({*protocol, std::move(entry), latency});
    }
    return upstreams;
}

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
