// The twelve replacements of the list cleanup, two ways: one after the other as written, and in
// one pass for pages whose markup is a plain sequence of complete tags.
#pragma once

#include <QuillboxSettings.h>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace listreplacements {

using Replacement = std::pair<std::u16string_view, std::u16string_view>;

inline constexpr std::u16string_view kLineBreak = u"\r\n";

// In this order, each applied to the result of the one before.
inline constexpr std::array<Replacement, 12> kReplacements{{
    {kLineBreak, u""},
    {u"<article>", u""},
    {u"<ul>", u""},
    {u"</ul>", u""},
    {u"<div class=\"ip\">", kLineBreak},
    {u"</div>", u""},
    {u"<div class=\"port\">", u" "},
    {u"<div class=\"type\">", u" "},
    {u"<div class=\"addr\">", u" "},
    {settings::SourceBrandText, settings::PublisherSiteText},
    {u"</li>", u""},
    {u"<li>", u""},
}};

// Applies the twelve replacements one after the other, each to the result of the one before.
std::u16string InOrder(std::u16string_view text);

// The same result in one pass, or nullopt when the text is not made of complete tags
// (a "<" without its ">" before the next "<"), where joins could form new search texts.
std::optional<std::u16string> InOnePass(std::u16string_view text);

} // namespace listreplacements
