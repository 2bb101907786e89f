// What the last fetch of one source gave, and the text the 上次结果 column shows for it. No Qt.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

struct SourceOutcome
{
    enum class State
    {
        NotFetched, // not fetched this time
        Fetched,
        Failed,
    };
    State state = State::NotFetched;
    std::size_t entries = 0;           // proxies shown in the tab
    std::chrono::milliseconds took{0}; // the whole fetch, as the user waited for it
    std::string failure;               // user-facing, as the fetch reported it: "证书无效"
    std::size_t notShown = 0;          // further proxies left out over the tab's limit
};

// "1,234 条，0.8 秒", "未找到代理", "失败：HTTP 404", "未获取"; with proxies left out,
// "，另 N 条未显示" follows.
std::string OutcomeText(const SourceOutcome& outcome);
