#include "ListReplacements.h"

#include "TextPrimitives.h"
#include "UnitSearch.h"

#include <QuillboxSettings.h>
#include <array>
#include <utility>

namespace listreplacements {

namespace {

using Replacement = std::pair<std::u16string_view, std::u16string_view>;
constexpr std::size_t npos = std::u16string_view::npos;

constexpr std::u16string_view kLineBreak = u"\r\n";

// In this order, each applied to the result of the one before.
constexpr std::array<Replacement, 12> kReplacements{{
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

// Replacements 2 to 9 and 11 to 12 each search for one complete tag, "<" to ">".
constexpr auto kTagsBeforeBrand = std::to_array<Replacement>(
    {kReplacements[1], kReplacements[2], kReplacements[3], kReplacements[4], kReplacements[5],
     kReplacements[6], kReplacements[7], kReplacements[8]});
constexpr auto kTagsAfterBrand = std::to_array<Replacement>({kReplacements[10], kReplacements[11]});

const Replacement* MatchingTag(std::u16string_view tag, const auto& tags)
{
    for (const Replacement& replacement : tags)
        if (tag == replacement.first)
            return &replacement;
    return nullptr;
}

constexpr bool HasAngleBracket(std::u16string_view text)
{
    return text.find(u'<') != npos || text.find(u'>') != npos;
}

// The one-pass form relies on the brand texts never holding or forming tag brackets.
constexpr bool kBrandTextsAreTagFree =
    !HasAngleBracket(settings::SourceBrandText) && !HasAngleBracket(settings::PublisherSiteText);

void AppendWithBrandReplaced(std::u16string& out, std::u16string_view text)
{
    const auto [brand, publisher] = kReplacements[9];
    textprimitives::AppendReplaced(out, text, brand, publisher);
}

} // namespace

std::u16string InOrder(std::u16string_view text)
{
    std::u16string result(text);
    for (const auto& [search, replacement] : kReplacements)
        result = textprimitives::ReplaceAll(result, search, replacement);
    return result;
}

// Why one pass gives the same result: once the page's CR LF pairs are gone, every "<" that opens
// a complete tag (a ">" before the next "<") is matched only as that whole tag by each tag
// replacement. Replacing a whole tag by text without brackets keeps every other tag whole, so no
// join can form a new tag, and the order among the tag replacements stops mattering. The brand
// text, free of brackets, can only stand inside one run of text between the remaining tags (runs
// that the replaced tags have joined) or inside one remaining tag; tags 11 and 12 are compared
// after the brand inside them has been replaced, as the order requires.
std::optional<std::u16string> InOnePass(std::u16string_view text)
{
    if (!kBrandTextsAreTagFree)
        return std::nullopt;

    const std::u16string joined = textprimitives::ReplaceAll(text, kLineBreak, u"");
    const std::u16string_view page = joined;

    std::u16string out;
    out.reserve(page.size());
    std::u16string run; // text between remaining tags, before its brand text is replaced
    run.reserve(256);

    std::size_t pos = 0;
    while (pos < page.size()) {
        const std::size_t open = unitsearch::FindUnit(page, u'<', pos);
        if (open == npos) {
            run.append(page.substr(pos));
            break;
        }
        run.append(page.substr(pos, open - pos));
        const std::size_t close = unitsearch::FindEither(page, u'<', u'>', open + 1);
        if (close == npos || page[close] != u'>')
            return std::nullopt; // an unfinished tag: joins could form new search texts
        const std::u16string_view tag = page.substr(open, close + 1 - open);
        pos = close + 1;

        if (const Replacement* replacement = MatchingTag(tag, kTagsBeforeBrand)) {
            run.append(replacement->second);
            continue;
        }
        AppendWithBrandReplaced(out, run);
        run.clear();
        std::u16string remaining;
        AppendWithBrandReplaced(remaining, tag);
        if (!MatchingTag(remaining, kTagsAfterBrand))
            out.append(remaining);
    }
    AppendWithBrandReplaced(out, run);
    return out;
}

std::u16string Apply(std::u16string_view text)
{
    if (std::optional<std::u16string> result = InOnePass(text))
        return std::move(*result);
    return InOrder(text);
}

} // namespace listreplacements
