// The three text primitives the list cleanup is built from, on UTF-16 code units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textprimitives {

// 1-based position of the first occurrence of `needle` in `text`, or 0 when there is none.
// An empty text or an empty needle gives 0.
std::size_t Find(std::u16string_view text, std::u16string_view needle);

// Removes every code unit from U+0000 to U+0020 from both ends. U+00A0, U+3000 and the like stay.
std::u16string_view Trim(std::u16string_view text);

// Replaces every occurrence of `needle`, scanning left to right; occurrences never overlap and the
// inserted text is never searched again by the same call. An empty needle leaves the text as it is.
std::u16string ReplaceAll(std::u16string_view text, std::u16string_view needle,
                          std::u16string_view replacement);

// ReplaceAll appending its result to `out`, for callers that build one text from many pieces.
void AppendReplaced(std::u16string& out, std::u16string_view text, std::u16string_view needle,
                    std::u16string_view replacement);

} // namespace textprimitives
