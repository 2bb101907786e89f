// The list cleanup's replacements in one pass over the page, writing each unit once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace onepasscleanup {

// The twelve replacements applied to the whole text, or nullopt when the text holds a "<" without
// its ">" before the next "<" (there the removals can join pieces into new search texts).
std::optional<std::u16string> Replace(std::u16string_view text);

// The end cut and the replacements together: the twelve replacements applied to the text in front
// of the first "</article>", its trailing blanks trimmed; an empty text when there is no
// "</article>". The text's leading blanks are the caller's to trim. nullopt as for Replace.
std::optional<std::u16string> ReplaceInFrontOfEndMarker(std::u16string_view text);

} // namespace onepasscleanup
