/*
 * Builds the one-line text that tells a user how the last fetch of a source went. OutcomeText
 * picks the sentence by state and puts it together from three helpers that format counts, times
 * and failed locations; nothing here keeps state.
 */
#include "SourceOutcome.h"

namespace {

// 1234567 -> "1,234,567"
std::string Grouped(std::size_t value)
{
    std::string digits = std::to_string(value);
    // Works from the right, so commas already put in do not shift the next place: 1234567 gets one
    // at 4, then at 1, and stops at 1.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// Tenths of a second, rounded half up: 850 ms -> "0.9".
std::string Seconds(std::chrono::milliseconds took)
{
    const auto tenths = static_cast<std::size_t>(took.count() < 0 ? 0 : (took.count() + 50) / 100);
    // 12340 ms gives 123 tenths, shown as "12.3"; a negative time was taken as 0.
    return Grouped(tenths / 10) + "." + std::to_string(tenths % 10);
}

// "a.example：无法解析；cdn.example：超时"
std::string Misses(const std::vector<SourceOutcome::Miss>& misses)
{
    std::string text;
    for (const SourceOutcome::Miss& miss : misses) {
        if (!text.empty())
            text += "；";
        text += miss.where + "：" + miss.why;
    }
    return text;
}

} // namespace

std::string OutcomeText(const SourceOutcome& outcome)
{
    std::string text;
    switch (outcome.state) {
    case SourceOutcome::State::NotFetched:
        return "未获取";
    case SourceOutcome::State::Failed:
        // One location says its reason alone; several say whose reason each is.
        return "失败：" + (outcome.misses.size() > 1 ? Misses(outcome.misses) : outcome.failure);
    case SourceOutcome::State::Fetched:
        if (outcome.entries == 0 && outcome.notShown == 0)
            text = "未找到代理";
        else
            text = Grouped(outcome.entries) + " 条，" + Seconds(outcome.took) + " 秒";
        break;
    }
    // Reached for a fetched source alone, since the other two states return inside the switch.
    if (outcome.notShown > 0)
        text += "，另 " + Grouped(outcome.notShown) + " 条未显示";
    if (!outcome.answeredBy.empty()) {
        text += "，来自 " + outcome.answeredBy;
        if (!outcome.misses.empty())
            text += "（" + Misses(outcome.misses) + "）";
    }
    return text;
}
