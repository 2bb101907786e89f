#include "VectorScan.h"

#if defined(QUILLBOX_SOURCES_SSE2)
#include <immintrin.h>
#endif

namespace sourcereading {

namespace {

// The candidates a pass stops at: digits (IPv4), ':' ("://") and '[' (IPv6).
constexpr std::array<bool, 128> kStops = [] {
    std::array<bool, 128> stops{};
    for (char c = '0'; c <= '9'; ++c)
        stops[static_cast<unsigned char>(c)] = true;
    stops[':'] = true;
    stops['['] = true;
    return stops;
}();

#if defined(QUILLBOX_SOURCES_SSE2)
// Lanes of `units` in [low, low + count).
__m128i InRange(__m128i units, char16_t low, char16_t count)
{
    const __m128i offset = _mm_sub_epi16(units, _mm_set1_epi16(static_cast<short>(low)));
    return _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(static_cast<short>(count - 1))),
                           _mm_setzero_si128());
}
#endif

} // namespace

#if defined(QUILLBOX_SOURCES_SSE2)
// Where processors have AVX2 (nearly all of them since 2015), the scan takes sixteen units a
// step: on list pages a stop comes every thirty units or so.
const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

namespace {

__attribute__((target("avx2"), always_inline)) inline __m256i
InRange256(__m256i units, char16_t low, char16_t count)
{
    const __m256i offset = _mm256_sub_epi16(units, _mm256_set1_epi16(static_cast<short>(low)));
    return _mm256_cmpeq_epi16(
        _mm256_subs_epu16(offset, _mm256_set1_epi16(static_cast<short>(count - 1))),
        _mm256_setzero_si256());
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load256(const char16_t* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The lanes of NextStop, sixteen at a time, from `i` >= 1 while 18 units are left; true with `i`
// at the stop when one is found.
__attribute__((target("avx2"))) bool NextStopAvx2(const char16_t* data, std::size_t n,
                                                  std::size_t& i)
{
    while (i + 18 <= n) {
        const __m256i units = Load256(data + i);
        const __m256i before = Load256(data + i - 1);
        const __m256i slash = _mm256_set1_epi16(u'/');
        const __m256i glued = _mm256_or_si256(
            _mm256_or_si256(InRange256(before, u'0', 11), InRange256(before, u'-', 2)),
            InRange256(_mm256_or_si256(before, _mm256_set1_epi16(0x20)), u'a', 26));
        const __m256i digit = _mm256_andnot_si256(glued, InRange256(units, u'0', 10));
        const __m256i scheme =
            _mm256_and_si256(_mm256_cmpeq_epi16(units, _mm256_set1_epi16(u':')),
                             _mm256_and_si256(_mm256_cmpeq_epi16(Load256(data + i + 1), slash),
                                              _mm256_cmpeq_epi16(Load256(data + i + 2), slash)));
        const __m256i stop = _mm256_or_si256(_mm256_or_si256(digit, scheme),
                                             _mm256_cmpeq_epi16(units, _mm256_set1_epi16(u'[')));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));
        if (mask != 0) {
            i += static_cast<std::size_t>(__builtin_ctz(mask)) / 2;
            return true;
        }
        i += 16;
    }
    return false;
}

} // namespace
#endif

// The first stop at or after `i`, or the text's size. Most of a page is neither, so this loop is
// the reader's floor: eight units at a time where SSE2 is there. Those lanes also pass over the
// stops that are sure to give nothing, a third of them on a typical page: digits glued to a
// letter, digit, '.', '-' or ':' before them ("socks5", "v1.2", "12:30"), which the reader would
// only skip, and colons not starting "://".
std::size_t NextStop(std::u16string_view text, std::size_t i)
{
    const std::size_t n = text.size();
#if defined(QUILLBOX_SOURCES_SSE2)
    if (i == 0 && n > 0) {
        if (text[0] < 128 && kStops[text[0]])
            return 0;
        i = 1;
    }
    const char16_t* const data = text.data();
    if (kAvx2 && NextStopAvx2(data, n, i))
        return i;
    while (i + 10 <= n) { // the unit before and two after each lane are read too
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 1));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i afterNext = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        const __m128i slash = _mm_set1_epi16(u'/');
        const __m128i glued = _mm_or_si128(
            _mm_or_si128(InRange(before, u'0', 11), InRange(before, u'-', 2)), // 0-9 : . -
            InRange(_mm_or_si128(before, _mm_set1_epi16(0x20)), u'a', 26));    // letters
        const __m128i digit = _mm_andnot_si128(glued, InRange(units, u'0', 10));
        const __m128i scheme = _mm_and_si128(
            _mm_cmpeq_epi16(units, _mm_set1_epi16(u':')),
            _mm_and_si128(_mm_cmpeq_epi16(next, slash), _mm_cmpeq_epi16(afterNext, slash)));
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(digit, scheme), _mm_cmpeq_epi16(units, _mm_set1_epi16(u'[')));
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
        i += 8;
    }
#endif
    while (i < n && (text[i] >= 128 || !kStops[text[i]]))
        ++i;
    return i;
}

#if defined(QUILLBOX_SOURCES_SSE2)
namespace {

alignas(16) constexpr std::array<std::uint8_t, 16> kHighNibbleBit = {1, 2, 4, 8, 16, 32, 64, 128};

} // namespace

__attribute__((target("avx2"))) bool SkipClassAvx2(const char16_t* data, std::size_t& i,
                                                   std::size_t limit, const ClassNibbles& nibbles)
{
    const __m128i byLow = _mm_load_si128(reinterpret_cast<const __m128i*>(nibbles.byLow.data()));
    const __m128i highBit = _mm_load_si128(reinterpret_cast<const __m128i*>(kHighNibbleBit.data()));
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    while (i + 16 <= limit) {
        const __m128i bytes =
            _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 8)));
        const __m128i rows = _mm_shuffle_epi8(byLow, _mm_and_si128(bytes, lowNibble));
        const __m128i bits =
            _mm_shuffle_epi8(highBit, _mm_and_si128(_mm_srli_epi16(bytes, 4), lowNibble));
        const __m128i outside = _mm_cmpeq_epi8(_mm_and_si128(rows, bits), _mm_setzero_si128());
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(outside));
        if (mask != 0) {
            i += static_cast<std::size_t>(__builtin_ctz(mask));
            return true;
        }
        i += 16;
    }
    return false;
}
#endif

} // namespace sourcereading
