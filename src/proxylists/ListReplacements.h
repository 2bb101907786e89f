// The twelve replacements of the list cleanup, two ways: one after the other as written, and in
// one pass for pages whose markup is a plain sequence of complete tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace listreplacements {

// Applies the twelve replacements one after the other, each to the result of the one before.
std::u16string InOrder(std::u16string_view text);

// The same result in one pass, or nullopt when the text is not made of complete tags
// (a "<" without its ">" before the next "<"), where joins could form new search texts.
std::optional<std::u16string> InOnePass(std::u16string_view text);

// InOnePass where it applies, InOrder otherwise.
std::u16string Apply(std::u16string_view text);

} // namespace listreplacements
