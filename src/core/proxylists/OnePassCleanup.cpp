#include "OnePassCleanup.h"

#include "ListReplacements.h"
#include "TextPrimitives.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// SSE2 is part of every x86-64 processor; other processors take the plain loop.
// QUILLBOX_SCALAR_SCAN forces the plain loop, so that its tests run here too.
#if defined(__SSE2__) && !defined(QUILLBOX_SCALAR_SCAN)
#define QUILLBOX_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace onepasscleanup {

namespace {

using listreplacements::kReplacements;
using listreplacements::Replacement;
constexpr std::size_t npos = std::u16string_view::npos;

constexpr std::u16string_view kBrand = kReplacements[9].first;
constexpr std::u16string_view kPublisher = kReplacements[9].second;
constexpr std::u16string_view kEndMarker = u"</article>";
constexpr std::u16string_view kDivClass = u"<div class=\"";

constexpr bool IsBlank(char16_t unit)
{
    return unit <= u' ';
}

constexpr bool HoldsBlankOrBracket(std::u16string_view text)
{
    for (const char16_t unit : text)
        if (IsBlank(unit) || unit == u'<' || unit == u'>')
            return true;
    return false;
}

// The one pass relies on the brand texts holding no brackets and no blanks: then the brand text
// never spans a tag, an inserted line break or space, or the blanks that the end cut trims. And
// on the brand text not fitting inside "</li>", so the entry tags are removed as they stand.
// A build whose texts break this takes the replacements one after the other.
constexpr bool kOnePassApplies = !HoldsBlankOrBracket(kBrand) && !HoldsBlankOrBracket(kPublisher) &&
                                 std::u16string_view(u"/li").find(kBrand) == npos;

// RecogniseTag tells the four cells apart by the unit behind their common start, and knows what
// each tag becomes.
static_assert(kReplacements[4].first.starts_with(kDivClass) &&
              kReplacements[6].first.starts_with(kDivClass) &&
              kReplacements[7].first.starts_with(kDivClass) &&
              kReplacements[8].first.starts_with(kDivClass));
static_assert(kReplacements[4].first.size() <= kReplacements[6].first.size() &&
              kReplacements[6].first.size() == kReplacements[7].first.size() &&
              kReplacements[7].first.size() == kReplacements[8].first.size());
static_assert(kReplacements[1].second.empty() && kReplacements[2].second.empty() &&
              kReplacements[3].second.empty() && kReplacements[5].second.empty() &&
              kReplacements[4].second == u"\r\n" && kReplacements[6].second == u" " &&
              kReplacements[7].second == u" " && kReplacements[8].second == u" " &&
              kReplacements[10].second.empty() && kReplacements[11].second.empty());

// Room kept behind the output: block stores write up to eight units behind the text copied so far,
// and a tag that starts in front of the bound may write its two units behind it.
constexpr std::size_t kSlack = 8 + 2;

// The output is made valid (the string fills it) this many units at a time, not all at once: a
// list is about a third of its page. Tests set a tiny step to reach every bound.
#if defined(QUILLBOX_CLEANUP_STEP)
constexpr std::size_t kStep = QUILLBOX_CLEANUP_STEP;
#else
constexpr std::size_t kStep = 32768;
#endif

// No replacement lengthens the text except the brand text's, when the publisher's is longer.
std::size_t OutputCapacity(std::size_t textSize)
{
    std::size_t growth = 0;
    if constexpr (kPublisher.size() > kBrand.size())
        growth = (textSize / kBrand.size() + 1) * (kPublisher.size() - kBrand.size());
    return textSize + growth + kSlack;
}

enum class Scope
{
    WholeText,
    InFrontOfEndMarker,
};

enum class Effect
{
    Join,      // removed (replacements 2, 3, 4 and 6): the text on both sides joins
    Break,     // "<div class="ip">" becomes CR LF
    Space,     // "<div class="port">", "type" and "addr" become one space
    EntryTag,  // "<li>" or "</li>": removed after the brand replacement, so it ends a brand run
    EndMarker, // the end of the kept text
    Other,     // anything else: see ReadTag
};

struct KnownTag
{
    Effect effect = Effect::Other;
    std::size_t length = 0;
};

// Whether `at` holds `text`, four units at a time; `text` is a constant, so this unrolls.
[[gnu::always_inline]] inline bool Holds(const char16_t* at, std::size_t available,
                                         std::u16string_view text)
{
    static_assert(sizeof(std::uint64_t) == 4 * sizeof(char16_t));
    if (available < text.size())
        return false;
    if (text.size() < 4) // a short brand text
        return std::equal(text.begin(), text.end(), at);
    const auto chunk = [](const char16_t* units) {
        std::uint64_t value;
        std::memcpy(&value, units, sizeof value);
        return value;
    };
    std::uint64_t difference = 0;
    std::size_t k = 0;
    for (; k + 4 <= text.size(); k += 4)
        difference |= chunk(at + k) ^ chunk(text.data() + k);
    if (k < text.size()) // the last four units, overlapping the chunk before
        difference |= chunk(at + text.size() - 4) ^ chunk(text.data() + text.size() - 4);
    return difference == 0;
}

// The tag texts themselves, recognised by their first units and length. `at` points at a "<".
template <Scope scope>
[[gnu::always_inline]] inline KnownTag RecogniseTag(const char16_t* at, std::size_t available)
{
    static_assert(kReplacements[2].first.size() == 4 && kReplacements[11].first.size() == 4);
    const auto is = [&](std::size_t which) {
        return Holds(at, available, kReplacements[which].first);
    };
    const auto known = [](Effect effect, std::size_t which) {
        return KnownTag{effect, kReplacements[which].first.size()};
    };
    if (available < 4)
        return {};
    switch (at[1]) {
    case u'd':
        if (available >= kReplacements[4].first.size()) {
            switch (at[kDivClass.size()]) {
            case u'i':
                if (is(4))
                    return known(Effect::Break, 4);
                break;
            case u'p':
                if (is(6))
                    return known(Effect::Space, 6);
                break;
            case u't':
                if (is(7))
                    return known(Effect::Space, 7);
                break;
            case u'a':
                if (is(8))
                    return known(Effect::Space, 8);
                break;
            }
        }
        break;
    case u'/':
        switch (at[2]) {
        case u'd':
            if (is(5))
                return known(Effect::Join, 5);
            break;
        case u'u':
            if (is(3))
                return known(Effect::Join, 3);
            break;
        case u'l':
            if (is(10))
                return known(Effect::EntryTag, 10);
            break;
        case u'a':
            if (scope == Scope::InFrontOfEndMarker && Holds(at, available, kEndMarker))
                return {Effect::EndMarker, kEndMarker.size()};
            break;
        }
        break;
    case u'l':
        if (is(11))
            return known(Effect::EntryTag, 11);
        break;
    case u'u':
        if (is(2))
            return known(Effect::Join, 2);
        break;
    case u'a':
        if (is(1))
            return known(Effect::Join, 1);
        break;
    }
    return {};
}

// Copies text to the output up to the next "<" or CR (or `end`), lowering `brandFrom` to the
// first place in it where a brand text may start.
[[gnu::always_inline]] inline void CopyText(const char16_t* source, std::size_t end,
                                            std::size_t& in, char16_t* target, std::size_t& out,
                                            std::size_t& brandFrom)
{
#if defined(QUILLBOX_SCAN_SSE2)
    const __m128i open = _mm_set1_epi16(short(u'<'));
    const __m128i carriageReturn = _mm_set1_epi16(short(u'\r'));
    const __m128i brand0 = _mm_set1_epi16(short(kBrand[0]));
    const __m128i brand1 = _mm_set1_epi16(short(kBrand.size() > 1 ? kBrand[1] : 0));
    // Eight units at a time, stored before they are looked at: units behind the stop are
    // overwritten by whatever comes next. Nine units must be readable for the shifted load.
    while (end - in > 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + out), block);
        const unsigned stops = unsigned(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi16(block, open), _mm_cmpeq_epi16(block, carriageReturn))));
        __m128i brandStart = _mm_cmpeq_epi16(block, brand0);
        if constexpr (kBrand.size() > 1) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + in + 1));
            brandStart = _mm_and_si128(brandStart, _mm_cmpeq_epi16(next, brand1));
        }
        // Places behind the stop are overwritten later: noting one of them only costs a search.
        if (const unsigned starts = unsigned(_mm_movemask_epi8(brandStart)); starts != 0)
            [[unlikely]]
            brandFrom = std::min(brandFrom, out + std::size_t(__builtin_ctz(starts)) / 2);
        if (stops != 0) {
            const std::size_t length = std::size_t(__builtin_ctz(stops)) / 2;
            in += length;
            out += length;
            return;
        }
        in += 8;
        out += 8;
    }
#endif
    for (; in < end; ++in, ++out) {
        const char16_t unit = source[in];
        if (unit == u'<' || unit == u'\r')
            return;
        // The unit behind `end` may be anything: a brand text may start at the last one.
        if (unit == kBrand[0] &&
            (kBrand.size() == 1 || in + 1 == end || source[in + 1] == kBrand[1]))
            brandFrom = std::min(brandFrom, out);
        target[out] = unit;
    }
}

// Replaces the brand text in output[from, end) in place; gives the new end.
std::size_t ReplaceBrand(char16_t* output, std::size_t from, std::size_t end)
{
    if constexpr (kPublisher.size() <= kBrand.size()) {
        // Never longer: the writes stay behind the part still to be searched.
        std::size_t read = from;
        std::size_t write = from;
        while (read + kBrand.size() <= end) {
            if (output[read] == kBrand[0] && Holds(output + read, end - read, kBrand)) {
                std::memcpy(output + write, kPublisher.data(),
                            kPublisher.size() * sizeof(char16_t));
                write += kPublisher.size();
                read += kBrand.size();
            } else {
                output[write++] = output[read++];
            }
        }
        while (read < end)
            output[write++] = output[read++];
        return write;
    } else {
        const std::u16string replaced = textprimitives::ReplaceAll(
            std::u16string_view(output + from, end - from), kBrand, kPublisher);
        std::memcpy(output + from, replaced.data(), replaced.size() * sizeof(char16_t));
        return from + replaced.size();
    }
}

// A tag that is none of the texts RecogniseTag knows, from its "<" at `at`: its text as the
// replacements see it (CR LF pairs removed) into `tag`, its length in the source into `length`.
// False when a "<" or the end comes before its ">": the tag is not complete.
bool ReadTag(const char16_t* at, std::size_t available, std::u16string& tag, std::size_t& length)
{
    tag.assign(1, u'<');
    for (std::size_t k = 1; k < available; ++k) {
        const char16_t unit = at[k];
        if (unit == u'>') {
            tag += unit;
            length = k + 1;
            return true;
        }
        if (unit == u'<')
            return false;
        if (unit == u'\r' && k + 1 < available && at[k + 1] == u'\n') {
            ++k;
            continue;
        }
        tag += unit;
    }
    return false;
}

const Replacement* ReplacementBeforeBrand(std::u16string_view tag)
{
    for (std::size_t k = 1; k <= 8; ++k)
        if (tag == kReplacements[k].first)
            return &kReplacements[k];
    return nullptr;
}

// Writes a tag that stays through replacements 2 to 9, with its brand text replaced, unless it
// has then become an entry tag; gives the new end.
std::size_t WriteRemainingTag(char16_t* output, std::size_t end, std::u16string_view tag)
{
    const std::u16string replaced = textprimitives::ReplaceAll(tag, kBrand, kPublisher);
    if (replaced == kReplacements[10].first || replaced == kReplacements[11].first)
        return end;
    std::memcpy(output + end, replaced.data(), replaced.size() * sizeof(char16_t));
    return end + replaced.size();
}

// Why one pass gives the replacements' result: the line breaks of replacement 1 are removed where
// they stand, inside a tag too, since no bracket is ever removed with them. Once they are gone,
// every "<" that opens a complete tag (a ">" before the next "<") is matched only as that whole
// tag by each tag replacement, and replacing a whole tag by text without brackets keeps every
// other tag whole: no join forms a new tag, and the order among the tag replacements stops
// mattering. The brand text, free of brackets and blanks, stands inside one brand run (the output
// between two tags that replacements 2 to 9 leave) or inside one remaining tag; the entry tags are
// compared after the brand text inside them has been replaced, as the order requires.
template <Scope scope> std::optional<std::u16string> Clean(std::u16string_view text)
{
    if constexpr (!kOnePassApplies)
        return std::nullopt;

    const char16_t* const source = text.data();
    const std::size_t size = text.size();
    const std::size_t capacity = OutputCapacity(size);
    std::u16string result;
    result.reserve(capacity);
    char16_t* output = result.data();

    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t bound = 0;        // the input up to here fits into the valid output
    std::size_t runStart = 0;     // where the current brand run begins in the output
    std::size_t trimFloor = 0;    // behind the output of the last tag: the end trim stops there
    std::size_t brandFrom = npos; // where the brand text may first start in the current brand run
    std::u16string tag;           // an unusual tag as the replacements see it

    // A removal joins the text on both sides: a brand text may now span the join.
    const auto noteJoin = [&] {
        if (out > runStart && output[out - 1] == kBrand[0])
            brandFrom = std::min(brandFrom, out - 1);
    };
    const auto endBrandRun = [&] {
        if (brandFrom < out)
            out = ReplaceBrand(output, brandFrom, out);
        brandFrom = npos;
    };
    // Without the brand text's growth the output never gets ahead of the input it came from, so
    // valid output for the input up to the bound suffices; with it, the whole capacity at once.
    const auto makeRoom = [&](std::size_t units) {
        const std::size_t step = kPublisher.size() <= kBrand.size() ? kStep : capacity;
        const std::size_t target = std::min(capacity, out + std::max(units, step) + kSlack);
        if (target > result.size())
            result.resize(target);
        output = result.data();
        bound = std::min(size, in + (result.size() - std::min(result.size(), out + kSlack)));
    };
    const auto apply = [&](std::u16string_view replacement) {
        if (replacement.empty())
            noteJoin();
        for (const char16_t unit : replacement)
            output[out++] = unit;
        trimFloor = out;
    };

    for (;;) {
        if (in >= bound) [[unlikely]] {
            if (in == size)
                break;
            makeRoom(0);
        }
        // Tags often follow each other: no text to copy between them.
        if (source[in] != u'<') {
            CopyText(source, bound, in, output, out, brandFrom);
            if (in == bound)
                continue;
        }
        if (source[in] == u'\r') {
            if (in + 1 < size && source[in + 1] == u'\n') {
                in += 2;
                noteJoin();
            } else {
                output[out++] = u'\r';
                ++in;
            }
            continue;
        }
        const KnownTag known = RecogniseTag<scope>(source + in, size - in);
        switch (known.effect) {
        case Effect::Join:
            in += known.length;
            noteJoin();
            trimFloor = out;
            continue;
        case Effect::Break:
            in += known.length;
            output[out] = u'\r';
            output[out + 1] = u'\n';
            out += 2;
            trimFloor = out;
            continue;
        case Effect::Space:
            in += known.length;
            output[out++] = u' ';
            trimFloor = out;
            continue;
        case Effect::EntryTag:
            in += known.length;
            endBrandRun();
            runStart = trimFloor = out;
            continue;
        case Effect::EndMarker:
            while (out > trimFloor && IsBlank(output[out - 1]))
                --out;
            endBrandRun();
            result.resize(out);
            return result;
        case Effect::Other:
            break;
        }
        std::size_t length = 0;
        if (!ReadTag(source + in, size - in, tag, length))
            return std::nullopt;
        if (const Replacement* replacement = ReplacementBeforeBrand(tag)) {
            in += length;
            apply(replacement->second);
            continue;
        }
        endBrandRun();
        makeRoom(tag.size()); // from the tag's start: its output is not longer than the tag
        in += length;
        out = WriteRemainingTag(output, out, tag);
        runStart = trimFloor = out;
    }

    if constexpr (scope == Scope::InFrontOfEndMarker)
        return std::u16string(); // no end marker: no list
    endBrandRun();
    result.resize(out);
    return result;
}

} // namespace

std::optional<std::u16string> Replace(std::u16string_view text)
{
    return Clean<Scope::WholeText>(text);
}

std::optional<std::u16string> ReplaceInFrontOfEndMarker(std::u16string_view text)
{
    return Clean<Scope::InFrontOfEndMarker>(text);
}

} // namespace onepasscleanup
