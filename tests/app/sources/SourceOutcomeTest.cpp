/*
 * Compares the Chinese one-line text that OutcomeText makes of a SourceOutcome with the exact
 * string expected, one table row per kind of result.
 */
#include "SourceOutcome.h"

#include <gtest/gtest.h>
#include <vector>

using namespace std::chrono_literals;

TEST(SourceOutcomeTest, TextAsTheColumnShowsIt)
{
    using State = SourceOutcome::State;
    struct Case
    {
        // Filled by position, so the initialisers below depend on the order of SourceOutcome's
        // fields; trailing ones may be left out.
        SourceOutcome outcome;
        std::string text;
    };
    // Seconds are rounded to one decimal: 849ms gives 0.8, 850ms gives 0.9 and 40ms gives 0.0. A
    // fetch that found nothing drops count and time. When the one failed mirror has the same
    // reason as the whole, the reason stands once, without the mirror's name.
    const std::vector<Case> cases = {
        {{State::Fetched, 1234, 800ms, "", 0}, "1,234 条，0.8 秒"},
        {{State::Fetched, 7, 12345ms, "", 0}, "7 条，12.3 秒"},
        {{State::Fetched, 999, 849ms, "", 0}, "999 条，0.8 秒"},
        {{State::Fetched, 1000, 850ms, "", 0}, "1,000 条，0.9 秒"},
        {{State::Fetched, 1234567, 40ms, "", 0}, "1,234,567 条，0.0 秒"},
        {{State::Fetched, 5000, 2000ms, "", 1234}, "5,000 条，2.0 秒，另 1,234 条未显示"},
        {{State::Fetched, 0, 300ms, "", 0}, "未找到代理"},
        {{State::Failed, 0, 0ms, "证书无效", 0}, "失败：证书无效"},
        {{State::Failed, 0, 5000ms, "HTTP 404", 0}, "失败：HTTP 404"},
        {{State::NotFetched, 0, 0ms, "", 0}, "未获取"},
        // Mirrors: which one answered and why those before it failed; all failed: each reason.
        {{State::Fetched, 12, 1500ms, "", 0, "cdn.example", {{"a.example", "无法解析"}}},
         "12 条，1.5 秒，来自 cdn.example（a.example：无法解析）"},
        {{State::Fetched,
          0,
          300ms,
          "",
          0,
          "b.example",
          {{"a.example", "超时"}, {"c.txt", "文件不存在"}}},
         "未找到代理，来自 b.example（a.example：超时；c.txt：文件不存在）"},
        {{State::Fetched, 3, 200ms, "", 0, "", {}}, "3 条，0.2 秒"},
        {{State::Failed,
          0,
          0ms,
          "超时",
          0,
          "",
          {{"a.example", "无法解析"}, {"cdn.example", "超时"}}},
         "失败：a.example：无法解析；cdn.example：超时"},
        {{State::Failed, 0, 0ms, "HTTP 404", 0, "", {{"a.example", "HTTP 404"}}}, "失败：HTTP 404"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OutcomeText(c.outcome), c.text) << c.text;
}
