// The gateway's upstreams as last known, kept between runs in $XDG_STATE_HOME/quillbox: one
// upstream per line in the lists' own form, "[user:password@]address port TYPE latency-ms", so
// that the file reads like a list and a hand-edited line is read as a list line would be. What
// the check found out follows the latency as words, each only when known:
// "https=yes|no anonymity=elite|anonymous|transparent|unknown country=US". A line without them
// (as files of earlier versions have it) is read with all of them unknown.
#pragma once

#include "CheckResult.h"
#include "ProxyEntry.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

// Whether an HTTP upstream carries HTTPS (a CONNECT tunnel), as the check found.
enum class UpstreamHttps
{
    NotAsked, // a SOCKS upstream, the HTTPS check was off, or not checked since
    Supported,
    NotSupported, // the tunnel was refused or broke: fit for plain http:// requests only
};

// What the check's finding means for the gateway.
UpstreamHttps UpstreamHttpsOf(HttpsSupport found);

struct GatewayUpstream
{
    ProxyProtocol protocol = ProxyProtocol::Http;
    ProxyEntry entry;
    long latencyMs = -1; // as the last check measured it
    UpstreamHttps https = UpstreamHttps::NotAsked;
    Anonymity anonymity = Anonymity::NotJudged;
    std::string countryCode{}; // ISO 3166 alpha-2, upper case; "" unknown

    // Everything the last check found about it.
    bool SameFindings(const GatewayUpstream& other) const
    {
        return latencyMs == other.latencyMs && https == other.https &&
               anonymity == other.anonymity && countryCode == other.countryCode;
    }

    // The same protocol, host and port (as the gateway names an upstream).
    bool SameAddress(const GatewayUpstream& other) const
    {
        return protocol == other.protocol && entry.host == other.entry.host &&
               entry.port == other.entry.port;
    }
    // ... and the same credentials.
    bool SameProxy(const GatewayUpstream& other) const
    {
        return SameAddress(other) && entry.user == other.entry.user &&
               entry.password == other.entry.password;
    }
};

// A country code as the pool and the settings keep it: two ASCII letters, in upper case ("us" ->
// "US"); empty when `text` is not two letters.
std::string CountryCodeOf(std::string_view text);

std::string GatewayPoolBytes(const std::vector<GatewayUpstream>& upstreams);
// Lines that do not read (or name another type) are left out.
std::vector<GatewayUpstream> GatewayPoolFromBytes(std::string_view bytes);

// A missing file is an empty pool; on failure error says why (user-facing text).
bool LoadGatewayPool(const std::filesystem::path& path, std::vector<GatewayUpstream>& upstreams,
                     std::string& error);
bool SaveGatewayPool(const std::filesystem::path& path,
                     const std::vector<GatewayUpstream>& upstreams, std::string& error);

} // namespace userconfig
