/*
 * Finds single units or whole texts in UTF-16 text, giving 0-based indexes or npos. FindUnit and
 * FindEither hand Scan the same test twice, once for one unit and once for a block of eight.
 * FindText has its own loop, which filters places by two units before comparing the whole needle.
 * With or without SSE2 the first match at or behind from is returned.
 */
#include "UnitSearch.h"

// QUILLBOX_SCALAR_SCAN takes the plain loops of processors without SSE2, for their tests.
#if defined(__SSE2__) && !defined(QUILLBOX_SCALAR_SCAN)
#define QUILLBOX_SEARCH_SSE2 1
#include <emmintrin.h>
#endif

namespace unitsearch {

namespace {

constexpr std::size_t npos = std::u16string_view::npos;

// Compares eight code units at a time where the processor can; the plain loop finishes the rest.
template <typename Match, typename VectorMatch>
std::size_t Scan(std::u16string_view text, std::size_t from, Match match,
                 [[maybe_unused]] VectorMatch vectorMatch)
{
    std::size_t i = from;
#if defined(QUILLBOX_SEARCH_SSE2)
    const char16_t* data = text.data();
    for (; i + 8 <= text.size(); i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const int mask = _mm_movemask_epi8(vectorMatch(block));
        // The mask has two bits per unit, hence the halving: a first match at unit 3 sets bits 6
        // and 7, and 6 / 2 gives 3.
        if (mask != 0)
            return i + std::size_t(__builtin_ctz(unsigned(mask))) / 2;
    }
#endif
    // Takes the last units that do not fill a block, or the whole range without SSE2; a from
    // behind the end gives npos.
    for (; i < text.size(); ++i)
        if (match(text[i]))
            return i;
    return npos;
}

} // namespace

std::size_t FindUnit(std::u16string_view text, char16_t unit, std::size_t from)
{
#if defined(QUILLBOX_SEARCH_SSE2)
    const __m128i wanted = _mm_set1_epi16(short(unit));
    auto vectorMatch = [wanted](__m128i block) {
        return _mm_cmpeq_epi16(block, wanted);
    };
#else
    auto vectorMatch = nullptr;
#endif
    return Scan(
        text, from, [unit](char16_t c) { return c == unit; }, vectorMatch);
}

std::size_t FindEither(std::u16string_view text, char16_t a, char16_t b, std::size_t from)
{
#if defined(QUILLBOX_SEARCH_SSE2)
    const __m128i wantedA = _mm_set1_epi16(short(a));
    const __m128i wantedB = _mm_set1_epi16(short(b));
    auto vectorMatch = [wantedA, wantedB](__m128i block) {
        return _mm_or_si128(_mm_cmpeq_epi16(block, wantedA), _mm_cmpeq_epi16(block, wantedB));
    };
#else
    auto vectorMatch = nullptr;
#endif
    return Scan(
        text, from, [a, b](char16_t c) { return c == a || c == b; }, vectorMatch);
}

std::size_t FindText(std::u16string_view text, std::u16string_view needle, std::size_t from)
{
    // Also keeps the unsigned subtraction below from wrapping around.
    if (needle.size() > text.size())
        return npos;
    const std::size_t last = text.size() - needle.size(); // the last place a match can start
    std::size_t at = from;
    if (needle.size() >= 2) {
#if defined(QUILLBOX_SEARCH_SSE2)
        // Candidates are places where the first two units match, eight places at a time.
        const __m128i first = _mm_set1_epi16(short(needle[0]));
        const __m128i second = _mm_set1_epi16(short(needle[1]));
        const char16_t* data = text.data();
        // All eight places must be possible starts. This also keeps the load shifted by one inside
        // the text: with 20 units and a needle of 5, last is 15, blocks start at 0 and 8, and the
        // furthest unit read is 16.
        for (; at + 8 <= last + 1; at += 8) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
            unsigned mask = unsigned(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi16(here, first), _mm_cmpeq_epi16(next, second))));
            // Lowest bits first, so the earliest of several candidates in a block wins.
            while (mask != 0) {
                const std::size_t candidate = at + std::size_t(__builtin_ctz(mask)) / 2;
                if (text.compare(candidate, needle.size(), needle) == 0)
                    return candidate;
                mask &= mask - 1;
                mask &= mask - 1; // both bytes of the unit
            }
        }
#endif
    }
    // Goes on where the blocks stopped, and does all the work for a needle of one unit.
    for (; at <= last; ++at)
        if (text[at] == needle[0] && text.compare(at, needle.size(), needle) == 0)
            return at;
    return npos;
}

} // namespace unitsearch
