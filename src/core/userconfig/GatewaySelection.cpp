/*
 * Decides which working proxies join the gateway, and words the outcome for the user. The text of
 * the country setting is read into a filter, the selection tests each proxy against it and the
 * wanted anonymity, and the message is made from the selection alone. A proxy left out is counted
 * under one reason, the first that applies, with anonymity tested before country. The joined and
 * the left out therefore add up to the number given.
 */
#include "GatewaySelection.h"

#include "TextLines.h"

#include <algorithm>
#include <optional>

namespace userconfig {

namespace {

// The first reason that leaves this proxy out, if any.
std::optional<LeftOutReason> ReasonToLeaveOut(const GatewayUpstream& upstream,
                                              GatewayAnonymity anonymity,
                                              const CountryFilter& countries)
{
    // With Any the judgement is skipped altogether, so even a transparent proxy goes on to the
    // country test.
    if (anonymity != GatewayAnonymity::Any) {
        switch (upstream.anonymity) {
        case Anonymity::NotJudged:
            return LeftOutReason::NotJudged;
        case Anonymity::Unknown:
            return LeftOutReason::AnonymityUnknown;
        case Anonymity::Transparent:
            return LeftOutReason::Transparent;
        case Anonymity::Anonymous:
            if (anonymity == GatewayAnonymity::Elite)
                return LeftOutReason::NotElite;
            break;
        case Anonymity::Elite:
            break;
        }
    }
    if (countries.codes.empty())
        return std::nullopt;
    // Comes before the list is searched, so that "!CN" also refuses a proxy whose country is
    // unknown: it might be in CN.
    if (upstream.countryCode.empty())
        return LeftOutReason::CountryUnknown;
    const bool listed = std::find(countries.codes.begin(), countries.codes.end(),
                                  CountryCodeOf(upstream.countryCode)) != countries.codes.end();
    // One comparison serves both kinds of filter. With "US,JP", DE is not listed and exclude is
    // false: equal, so left out. With "!CN", CN is listed and exclude is true: left out again,
    // while US differs and stays.
    if (listed == countries.exclude)
        return LeftOutReason::OtherCountry;
    return std::nullopt;
}

std::string_view ReasonText(LeftOutReason reason)
{
    switch (reason) {
    case LeftOutReason::Transparent:
        return "透明代理";
    case LeftOutReason::AnonymityUnknown:
        return "匿名未知（判定页不可达）";
    case LeftOutReason::NotJudged:
        return "未判定匿名";
    case LeftOutReason::NotElite:
        return "普匿代理（只用高匿）";
    case LeftOutReason::CountryUnknown:
        return "国家未知";
    case LeftOutReason::OtherCountry:
        return "不在所选国家";
    }
    return {};
}

} // namespace

std::string ReadCountryFilter(std::string_view text, CountryFilter& filter)
{
    // Filled aside and handed over only at the end, so a text that does not read leaves the
    // caller's filter as it was.
    CountryFilter read;
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '!') {
        read.exclude = true;
        text.remove_prefix(1);
        // A bare "!" would otherwise give a filter without codes, which takes every country.
        if (TrimBlanks(text).empty())
            return "“!”后没有国家代码（可用 US,JP 或 !CN）";
    }
    if (!TrimBlanks(text).empty()) {
        for (;;) {
            // Without a further comma the rest of the text is the last code. " us, US ,jp" gives
            // US and JP, while "US,,JP" and "US," hold an empty code and are refused.
            const std::size_t comma = text.find(',');
            const std::string_view code = TrimBlanks(text.substr(0, comma));
            std::string upper = CountryCodeOf(code);
            if (upper.empty())
                return "国家代码无效：" + std::string(code.empty() ? "（空）" : code) +
                       "（用两个字母的代码，如 US,JP 或 !CN）";
            if (std::find(read.codes.begin(), read.codes.end(), upper) == read.codes.end())
                read.codes.push_back(std::move(upper));
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
    }
    filter = std::move(read);
    return {};
}

std::string CountryFilterText(const CountryFilter& filter)
{
    // The "!" is left off when there are no codes, since ReadCountryFilter would refuse it alone.
    std::string text = filter.exclude && !filter.codes.empty() ? "!" : "";
    for (std::size_t i = 0; i < filter.codes.size(); ++i)
        text += (i > 0 ? "," : "") + filter.codes[i];
    return text;
}

GatewaySelection SelectGatewayUpstreams(const std::vector<GatewayUpstream>& working,
                                        GatewayAnonymity anonymity, const CountryFilter& countries)
{
    GatewaySelection selection;
    for (const GatewayUpstream& upstream : working) {
        if (const auto reason = ReasonToLeaveOut(upstream, anonymity, countries)) {
            // The reason's value is the index, so a new reason also needs a higher kLeftOutReasons
            // and a text in ReasonText.
            ++selection.leftOut[static_cast<std::size_t>(*reason)];
            continue;
        }
        // These still join and are only counted for the message. An HTTP proxy whose HTTPS check
        // was not made is not among them.
        if (upstream.protocol == ProxyProtocol::Http &&
            upstream.https == UpstreamHttps::NotSupported)
            ++selection.httpOnly;
        selection.joined.push_back(upstream);
    }
    return selection;
}

std::string GatewaySelectionText(const GatewaySelection& selection)
{
    std::string reasons;
    for (std::size_t i = 0; i < kLeftOutReasons; ++i) {
        if (selection.leftOut[i] == 0)
            continue;
        if (!reasons.empty())
            reasons += "、";
        reasons += std::to_string(selection.leftOut[i]) + " 个" +
                   std::string(ReasonText(static_cast<LeftOutReason>(i)));
    }
    if (selection.joined.empty()) {
        // Nobody joined and nobody was left out: there was no working proxy to begin with, so
        // changing the settings would not help.
        if (reasons.empty())
            return "没有代理加入网关：没有可用的代理。";
        return "没有代理加入网关：" + reasons + "。可在“检测设置”里更改网关对匿名和国家的要求。";
    }
    std::string text = std::to_string(selection.joined.size()) + " 个加入网关";
    if (selection.httpOnly > 0)
        text += "（其中 " + std::to_string(selection.httpOnly) +
                " 个不支持 HTTPS，只用于 http:// 网页）";
    if (!reasons.empty())
        text += "；" + reasons + "未加入";
    return text + "。";
}

} // namespace userconfig
