#include "ExtractProxyList.h"

#include "TextPrimitives.h"

#include <QuillboxSettings.h>
#include <array>
#include <utility>

using namespace std::string_view_literals;
using textprimitives::Find;
using textprimitives::ReplaceAll;
using textprimitives::Trim;

namespace {

constexpr std::u16string_view kStartMarker = u"<article>";
constexpr std::u16string_view kEndMarker = u"</article>";

// Applied one after the other, in this order, each to the result of the one before.
constexpr std::array<std::pair<std::u16string_view, std::u16string_view>, 12> kReplacements{{
    {u"\r\n", u""},
    {u"<article>", u""},
    {u"<ul>", u""},
    {u"</ul>", u""},
    {u"<div class=\"ip\">", u"\r\n"},
    {u"</div>", u""},
    {u"<div class=\"port\">", u" "},
    {u"<div class=\"type\">", u" "},
    {u"<div class=\"addr\">", u" "},
    {settings::SourceBrandText, settings::PublisherSiteText},
    {u"</li>", u""},
    {u"<li>", u""},
}};

} // namespace

std::u16string ExtractProxyList(std::u16string_view pageText)
{
    // Start cut: from the first start marker on, or the whole page when there is none.
    std::u16string_view kept = pageText;
    if (const std::size_t start = Find(kept, kStartMarker); start != 0)
        kept.remove_prefix(start - 1);
    kept = Trim(kept);

    // End cut: everything in front of the first end marker; no end marker, no list.
    const std::size_t end = Find(kept, kEndMarker);
    if (end == 0)
        return {};
    kept = Trim(kept.substr(0, end - 1));

    std::u16string text(kept);
    for (const auto& [search, replacement] : kReplacements)
        text = ReplaceAll(text, search, replacement);
    return text;
}
