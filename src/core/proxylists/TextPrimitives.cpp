/*
 * Puts the cleanup's conventions on top of the unitsearch scans. Find shifts the found index by
 * one so that 0 is free to mean no match. ReplaceAll supplies a fresh string and leaves the
 * copying to AppendReplaced.
 */
#include "TextPrimitives.h"

#include "UnitSearch.h"

namespace textprimitives {

std::size_t Find(std::u16string_view text, std::u16string_view needle)
{
    if (text.empty() || needle.empty())
        return 0;
    const std::size_t at = unitsearch::FindText(text, needle);
    return at == std::u16string_view::npos ? 0 : at + 1;
}

std::u16string_view Trim(std::u16string_view text)
{
    auto isBlank = [](char16_t unit) {
        return unit <= u' ';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    // A view into the caller's text, valid only as long as that text; blanks alone give an empty
    // one.
    return text.substr(begin, end - begin);
}

std::u16string ReplaceAll(std::u16string_view text, std::u16string_view needle,
                          std::u16string_view replacement)
{
    std::u16string result;
    result.reserve(text.size());
    AppendReplaced(result, text, needle, replacement);
    return result;
}

void AppendReplaced(std::u16string& out, std::u16string_view text, std::u16string_view needle,
                    std::u16string_view replacement)
{
    // FindText reads needle[0], so an empty needle must not get that far.
    if (needle.empty()) {
        out.append(text);
        return;
    }
    std::size_t from = 0;
    // Each search starts behind the previous occurrence, so the whole call is one pass.
    for (std::size_t at = unitsearch::FindText(text, needle); at != std::u16string_view::npos;
         at = unitsearch::FindText(text, needle, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + needle.size();
    }
    // The tail behind the last match. For "ab" in "xabyab", from goes 0, 3, 6 and the tail is
    // empty.
    out.append(text.substr(from));
}

} // namespace textprimitives
