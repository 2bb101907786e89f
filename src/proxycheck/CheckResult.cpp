/*
 * Turns a check result into Chinese texts: a two-way state, and a reason that stays empty when the
 * failure is None.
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
        std::u16string text = u"目标返回 ";
        // The characters of a decimal number are ASCII, so widening each one gives the same UTF-16
        // unit.
        for (const char c : std::to_string(result.targetStatus))
            text += static_cast<char16_t>(c);
        return text;
    }
    case CheckFailure::Unresolvable:
        return u"无法解析";
    case CheckFailure::NetworkError:
        return u"网络错误";
    case CheckFailure::NoNetworkModule:
        return u"网络模块不可用";
    }
    // Reached by a value that no case above names.
    return u"网络错误";
}
