#include "CheckResult.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckResultText, StateAndReasonOfEveryFailure)
{
    const struct
    {
        CheckFailure failure;
        long status;
        std::u16string_view state;
        std::u16string_view reason;
    } cases[] = {
        {CheckFailure::None, 200, u"可用", u""},
        {CheckFailure::Refused, 0, u"不可用", u"连接被拒绝"},
        {CheckFailure::Timeout, 0, u"不可用", u"超时"},
        {CheckFailure::NotAProxy, 0, u"不可用", u"不是代理"},
        {CheckFailure::ProxyRefused, 403, u"不可用", u"代理拒绝"},
        {CheckFailure::TargetStatus, 404, u"不可用", u"目标返回 404"},
        {CheckFailure::TargetStatus, 302, u"不可用", u"目标返回 302"},
        {CheckFailure::Unresolvable, 0, u"不可用", u"无法解析"},
        {CheckFailure::NetworkError, 0, u"不可用", u"网络错误"},
        {CheckFailure::NoNetworkModule, 0, u"不可用", u"网络模块不可用"},
    };
    for (const auto& c : cases) {
        CheckResult result;
        result.failure = c.failure;
        result.targetStatus = c.status;
        EXPECT_EQ(StateText(result), c.state);
        EXPECT_EQ(ReasonText(result), c.reason);
    }
}

} // namespace
