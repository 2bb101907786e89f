// Which working proxies the gateway takes, by the [gateway] keys anonymity and countries: a
// proxy that would show the user's own address, or whose anonymity nobody could judge, is never
// taken unless the user asked for any; a country filter takes only proxies known to be where it
// says.
#pragma once

#include "GatewayPoolFile.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

enum class GatewayAnonymity
{
    Anonymous, // 普匿 and 高匿
    Elite,     // 高匿 only
    Any,       // whatever the judge said, or if it said nothing
};

// [gateway] countries: empty takes every country; "US,JP" only those; "!CN" all but those.
struct CountryFilter
{
    std::vector<std::string> codes; // upper case, each once
    bool exclude = false;
    bool operator==(const CountryFilter&) const = default;
};

// Reads the key's text; the reason it does not read (user-facing text), else empty.
std::string ReadCountryFilter(std::string_view text, CountryFilter& filter);
// As the file has it: "US,JP", "!CN", "".
std::string CountryFilterText(const CountryFilter& filter);

// Why a working proxy was left out, in the order the message names them.
enum class LeftOutReason
{
    Transparent,      // 透明代理
    AnonymityUnknown, // the judge could not be reached
    NotJudged,        // the check judged no anonymity
    NotElite,         // 普匿 while only 高匿 is wanted
    CountryUnknown,   // a country filter is set and nobody knows where it is
    OtherCountry,     // not in the chosen countries
};
inline constexpr std::size_t kLeftOutReasons = 6;

struct GatewaySelection
{
    std::vector<GatewayUpstream> joined; // in the order given
    std::array<std::size_t, kLeftOutReasons> leftOut{};
    // Of those joined: HTTP proxies that failed the HTTPS check, fit for http:// pages only.
    std::size_t httpOnly = 0;

    std::size_t LeftOut(LeftOutReason reason) const
    {
        return leftOut[static_cast<std::size_t>(reason)];
    }
};

GatewaySelection SelectGatewayUpstreams(const std::vector<GatewayUpstream>& working,
                                        GatewayAnonymity anonymity, const CountryFilter& countries);

// What 用作网关 tells the user (UTF-8): "12 个加入网关；5 个透明代理、3 个国家未知未加入", or
// "没有代理加入网关：…" when none joined.
std::string GatewaySelectionText(const GatewaySelection& selection);

} // namespace userconfig
