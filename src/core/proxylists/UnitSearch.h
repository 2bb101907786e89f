// Fast search for single UTF-16 code units, the inner loop of the list cleanup.
#pragma once

#include <cstddef>
#include <string_view>

namespace unitsearch {

// Index of the first `unit` in `text` at or after `from`, or npos.
std::size_t FindUnit(std::u16string_view text, char16_t unit, std::size_t from = 0);

// Index of the first `a` or `b` in `text` at or after `from`, or npos.
std::size_t FindEither(std::u16string_view text, char16_t a, char16_t b, std::size_t from = 0);

// Index of the first occurrence of `needle` at or after `from`, or npos. `needle` is not empty.
std::size_t FindText(std::u16string_view text, std::u16string_view needle, std::size_t from = 0);

} // namespace unitsearch
