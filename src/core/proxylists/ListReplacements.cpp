/*
 * Runs the list replacements step by step, each one building a new string from the previous
 * result, or hands the text to onepasscleanup.
 */
#include "ListReplacements.h"

#include "OnePassCleanup.h"
#include "TextPrimitives.h"

namespace listreplacements {

std::u16string InOrder(std::u16string_view text)
{
    std::u16string result(text);
    for (const auto& [search, replacement] : kReplacements)
        result = textprimitives::ReplaceAll(result, search, replacement);
    return result;
}

std::optional<std::u16string> InOnePass(std::u16string_view text)
{
    return onepasscleanup::Replace(text);
}

} // namespace listreplacements
