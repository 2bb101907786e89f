/*
 * Turns the outcome of a check into the Chinese text of the result columns, from the values in a
 * CheckResult alone and with no state of its own. StateText and ReasonText both go by the failure,
 * so an empty reason and "可用" appear together. The switches carry no default label; a value
 * outside the enumerators falls through to the return after the switch.
 */
#include "CheckResult.h"

#include <string>

std::u16string StateText(const CheckResult& result)
{
    return result.Working() ? u"可用" : u"不可用";
}

std::u16string ReasonText(const CheckResult& result)
{
    switch (result.failure) {
    case CheckFailure::None:
        return {};
    case CheckFailure::Refused:
        return u"连接被拒绝";
    case CheckFailure::Timeout:
        return u"超时";
    case CheckFailure::NotAProxy:
        return u"不是代理";
    case CheckFailure::ProxyRefused:
        return u"代理拒绝";
    case CheckFailure::TargetStatus: {
        // The digits are ASCII, so widening them one by one gives valid UTF-16: 404 becomes "目标返回
        // 404".
        std::u16string text = u"目标返回 ";
        for (const char c : std::to_string(result.targetStatus))
            text += static_cast<char16_t>(c);
        return text;
    }
    case CheckFailure::ContentMismatch:
        return u"内容不符";
    case CheckFailure::Unresolvable:
        return u"无法解析";
    case CheckFailure::NetworkError:
        return u"网络错误";
    case CheckFailure::NoNetworkModule:
        return u"网络模块不可用";
    }
    // An unlisted value reads as a network error, not as an empty reason, which would look like a
    // working proxy.
    return u"网络错误";
}

std::u16string HttpsText(const CheckResult& result)
{
    // Puts the reason in full-width parentheses: "超时" gives "不支持（超时）".
    const auto notSupported = [](std::u16string_view reason) {
        return u"不支持（" + std::u16string(reason) + u"）";
    };
    switch (result.https) {
    case HttpsSupport::NotChecked:
        return u"—";
    case HttpsSupport::Supported:
        return u"支持";
    case HttpsSupport::TunnelRefused:
        return notSupported(u"CONNECT 被拒绝");
    case HttpsSupport::BadCertificate:
        return notSupported(u"证书无效");
    case HttpsSupport::Timeout:
        return notSupported(u"超时");
    case HttpsSupport::TlsFailed:
        return notSupported(u"TLS 失败");
    case HttpsSupport::NetworkError:
        return notSupported(u"网络错误");
    }
    return u"—";
}

std::u16string AnonymityText(Anonymity anonymity)
{
    switch (anonymity) {
    case Anonymity::NotJudged:
        return u"—";
    case Anonymity::Unknown:
        return u"未知";
    case Anonymity::Transparent:
        return u"透明";
    case Anonymity::Anonymous:
        return u"普匿";
    case Anonymity::Elite:
        return u"高匿";
    }
    return u"—";
}
