// What the source reader reads many units at a time: the runs of digits, the common IPv4
// address, the scan to the next place worth a look and the runs of one class of characters.
// Eight or sixteen lanes where SSE2 or AVX2 is there, the plain loop beside each; the rest of
// the reader sees no lanes.
#pragma once

#include "CharClasses.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Every x86-64 processor has SSE2; other processors take the plain loop.
// QUILLBOX_SCALAR_SCAN forces the plain loop, so that its tests run here too.
#if defined(__SSE2__) && !defined(QUILLBOX_SCALAR_SCAN)
#define QUILLBOX_SOURCES_SSE2 1
#include <emmintrin.h>
#endif

namespace sourcereading {

// The run of digits at the start of kDigitWindow units, at most that long, and the number it
// makes when it is five digits or shorter. Octets and ports are one to five digits at random:
// counted without branches, as a loop's exit would be mispredicted on nearly every address.
struct ShortDigits
{
    unsigned length = 0;
    unsigned value = 0;
};

#if defined(QUILLBOX_SOURCES_SSE2)
inline constexpr std::size_t kDigitWindow = 8;

// Per length up to five, the weight of each digit (the last one's is 1).
alignas(16) inline constexpr std::int16_t kDigitWeights[6][8] = {
    {}, {1}, {10, 1}, {100, 10, 1}, {1000, 100, 10, 1}, {10000, 1000, 100, 10, 1}};

// The value as one multiply-add of the eight lanes by their weights: no chain of a multiply per
// digit, which the port's reader waits on.
inline ShortDigits LeadingDigits(const char16_t* units)
{
    const __m128i offset = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)),
                                         _mm_set1_epi16(u'0'));
    const __m128i digits =
        _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(9)), _mm_setzero_si128());
    ShortDigits run;
    run.length =
        static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(digits)))) / 2;
    if (run.length > 5)
        return run;
    __m128i sum = _mm_madd_epi16(
        offset, _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitWeights[run.length])));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    run.value = static_cast<unsigned>(_mm_cvtsi128_si32(sum));
    return run;
}
#else
inline constexpr std::size_t kDigitWindow = 6;

inline ShortDigits LeadingDigits(const char16_t* units)
{
    ShortDigits run;
    unsigned more = 1;
    for (std::size_t k = 0; k < kDigitWindow; ++k) {
        const unsigned digit = static_cast<unsigned>(units[k]) - u'0';
        more &= digit < 10 ? 1 : 0;
        run.value = run.value * (1 + 9 * more) + digit * more;
        run.length += more;
    }
    return run;
}
#endif

#if defined(QUILLBOX_SOURCES_SSE2)
// A valid IPv4 address as the lanes read it: where it ends, counted from its first unit, and
// its value.
struct DottedLanes
{
    unsigned end = 0;
    std::uint32_t address = 0;
};

// The common case, a valid address with room after it, from the digit and dot masks of sixteen
// units; nothing when it is not that case.
inline std::optional<DottedLanes> ReadDottedLanes(const char16_t* units)
{
    // Units over 255 saturate to 0 or 255: neither digit nor dot.
    const __m128i bytes =
        _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8)));
    const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_subs_epu8(offset, _mm_set1_epi8(9)), _mm_setzero_si128())));
    const auto dots =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
    constexpr unsigned kNone = 1u << 16;
    const auto first = static_cast<unsigned>(__builtin_ctz(dots | kNone));
    const unsigned rest = dots & (dots - 1);
    const auto second = static_cast<unsigned>(__builtin_ctz(rest | kNone));
    const auto third = static_cast<unsigned>(__builtin_ctz((rest & (rest - 1)) | kNone));
    if (third >= 16)
        return std::nullopt;
    const auto lastLength = static_cast<unsigned>(__builtin_ctz(~(digits >> (third + 1))));
    const unsigned starts[4] = {0, first + 1, second + 1, third + 1};
    const unsigned lengths[4] = {first, second - first - 1, third - second - 1, lastLength};
    const unsigned end = third + 1 + lastLength;
    const unsigned covered = (1u << end) - 1;
    bool valid = ((digits | dots) & covered) == covered;
    // The value of a number of one, two and three digits from every start, eight lanes at a
    // time: each octet is then one look-up by its length and start (row 0, for no digits, is
    // refused above and read as zeros).
    alignas(16) std::uint16_t values[4 * 16];
    const __m128i zero = _mm_set1_epi16(u'0');
    const __m128i ten = _mm_set1_epi16(10);
    _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 8), _mm_setzero_si128());
    for (int half = 0; half < 2; ++half) {
        const char16_t* const at = units + 8 * half;
        const auto digitsAt = [&](int from) {
            return _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from)),
                                 zero);
        };
        const __m128i one = digitsAt(0);
        const __m128i two = _mm_add_epi16(_mm_mullo_epi16(one, ten), digitsAt(1));
        const __m128i three = _mm_add_epi16(_mm_mullo_epi16(two, ten), digitsAt(2));
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 + 8 * half), one);
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 32 + 8 * half), two);
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 48 + 8 * half), three);
    }
    std::uint32_t address = 0;
    for (int group = 0; group < 4; ++group) {
        const unsigned length = lengths[group];
        valid &= length - 1 < 3;
        // A start of 16 (the last octet empty) reads row 1's first value: refused all the same.
        const unsigned value = values[(length & 3) * 16 + starts[group]];
        valid &= value <= 255;
        address = address << 8 | (value & 0xFF);
    }
    if (!valid || (units[end] == u'.' && IsDigit(units[end + 1]))) // a fifth group
        return std::nullopt;
    return DottedLanes{end, address};
}
#endif

// The first stop at or after `i`, or the text's size: digits (IPv4), "://" and '[' (IPv6), less
// those sure to give nothing.
std::size_t NextStop(std::u16string_view text, std::size_t i);

#if defined(QUILLBOX_SOURCES_SSE2)
// Whether the processor has AVX2, asked once as the program starts.
extern const bool kAvx2;

// An ASCII class as SSSE3's byte shuffle reads it: by a byte's low nibble, the high nibbles
// (0-7) of the class's members as bits; kHighNibbleBit gives a byte's bit by its high nibble.
struct ClassNibbles
{
    alignas(16) std::array<std::uint8_t, 16> byLow{};
};

constexpr ClassNibbles NibblesOf(std::uint16_t classes)
{
    ClassNibbles nibbles;
    for (unsigned c = 0; c < 128; ++c) {
        if ((kClasses[c] & classes) != 0)
            nibbles.byLow[c & 15] |= static_cast<std::uint8_t>(1u << (c >> 4));
    }
    return nibbles;
}

// SkipClass's lanes, sixteen units a step while they are before `limit`; true with `i` at the
// first unit outside the class when one is found. Units over 255 pack to 255 or 0, in no class.
__attribute__((target("avx2"))) bool SkipClassAvx2(const char16_t* data, std::size_t& i,
                                                   std::size_t limit, const ClassNibbles& nibbles);
#endif

// The first unit in [i, limit) outside the ASCII `classes`, or limit. User info, host names and
// authorities run ten to twenty units: sixteen at a step where AVX2 is there (which brings SSSE3),
// as a loop's exit would be missed on most of them.
template <std::uint16_t classes>
std::size_t SkipClass(std::u16string_view text, std::size_t i, std::size_t limit)
{
#if defined(QUILLBOX_SOURCES_SSE2)
    static constexpr ClassNibbles kNibbles = NibblesOf(classes);
    if (kAvx2 && SkipClassAvx2(text.data(), i, limit, kNibbles))
        return i;
#endif
    while (i < limit && Is(text[i], classes))
        ++i;
    return i;
}

} // namespace sourcereading
