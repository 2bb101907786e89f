// What the last fetch of one source gave, and the text the 上次结果 column shows for it. No Qt.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct SourceOutcome
{
    enum class State
    {
        NotFetched, // never fetched, as far as the program knows
        Fetched,
        Failed,
    };
    // One of a source's locations that did not answer: its host (or file name) and why.
    struct Miss
    {
        std::string where;
        std::string why;
        bool operator==(const Miss&) const = default;
    };
    State state = State::NotFetched;
    std::size_t entries = 0;           // proxies shown in the tab
    std::chrono::milliseconds took{0}; // the whole fetch, as the user waited for it
    std::string failure;               // user-facing, as the fetch reported it: "证书无效"
    std::size_t notShown = 0;          // further proxies left out over the tab's limit
    // With mirrors: the one that answered when it was not the first location, and the locations
    // that failed before it (or all of them, when none answered), in the order tried.
    std::string answeredBy{};
    std::vector<Miss> misses{};
    // When the fetch ended; the clock's epoch when it is not known.
    std::chrono::system_clock::time_point at{};

    bool operator==(const SourceOutcome&) const = default;
};

// "1,234 条，0.8 秒", "未找到代理", "失败：HTTP 404", "未获取"; with proxies left out,
// "，另 N 条未显示" follows. From a mirror: "1,234 条，0.8 秒，来自
// cdn.example（a.example：超时）"; every location failed:
// "失败：a.example：无法解析；cdn.example：超时".
std::string OutcomeText(const SourceOutcome& outcome);
