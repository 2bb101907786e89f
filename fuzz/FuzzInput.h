// Helpers shared by the fuzz targets: how a target reads its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzinput {

// The input as UTF-16 text. The first byte picks the reading: odd, the rest is UTF-16LE code
// units (any, lone surrogates included); even, each further byte is one character
// (U+0000..U+00FF), which lets the fuzzer reach the ASCII markup the cleanup looks for quickly.
inline std::u16string AsText(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    if (size == 0)
        return text;
    if ((data[0] & 1u) != 0) {
        for (std::size_t i = 1; i + 1 < size; i += 2)
            text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    } else {
        for (std::size_t i = 1; i < size; ++i)
            text += static_cast<char16_t>(data[i]);
    }
    return text;
}

inline std::string_view AsBytes(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace fuzzinput
