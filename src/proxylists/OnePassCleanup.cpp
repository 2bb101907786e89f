#include "OnePassCleanup.h"

#include "ListReplacements.h"
#include "TextPrimitives.h"
#include "UnitSearch.h"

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

static_assert(kReplacements[4].first.starts_with(kDivClass) &&
              kReplacements[6].first.starts_with(kDivClass) &&
              kReplacements[7].first.starts_with(kDivClass) &&
              kReplacements[8].first.starts_with(kDivClass));

// Block stores may write up to this many units behind the text copied so far.
constexpr std::size_t kSlack = 8;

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
    Replaced,  // one of replacements 2 to 9: the brand run goes on through it
    EntryTag,  // "<li>" or "</li>": removed after the brand replacement, so it ends a brand run
    EndMarker, // the end of the kept text
    Other,     // anything else: see ReadTag
};

struct KnownTag
{
    Effect effect = Effect::Other;
    std::size_t length = 0;
    std::u16string_view replacement;
};

inline bool Holds(const char16_t* at, std::size_t available, std::u16string_view text)
{
    return available >= text.size() &&
           std::memcmp(at, text.data(), text.size() * sizeof(char16_t)) == 0;
}

KnownTag Known(const Replacement& replacement)
{
    return {Effect::Replaced, replacement.first.size(), replacement.second};
}

// The tag texts themselves, recognised by their first units and length. `at` points at a "<".
template <Scope scope> inline KnownTag RecogniseTag(const char16_t* at, std::size_t available)
{
    if (available < 4)
        return {};
    const auto is = [&](const Replacement& replacement) {
        return Holds(at, available, replacement.first);
    };
    switch (at[1]) {
    case u'd':
        if (available >= kReplacements[4].first.size() && Holds(at, available, kDivClass)) {
            const std::size_t which = at[kDivClass.size()] == u'i'   ? 4
                                      : at[kDivClass.size()] == u'p' ? 6
                                      : at[kDivClass.size()] == u't' ? 7
                                      : at[kDivClass.size()] == u'a' ? 8
                                                                     : 0;
            if (which != 0 && is(kReplacements[which]))
                return Known(kReplacements[which]);
        }
        break;
    case u'/':
        switch (at[2]) {
        case u'd':
            if (is(kReplacements[5]))
                return Known(kReplacements[5]);
            break;
        case u'u':
            if (is(kReplacements[3]))
                return Known(kReplacements[3]);
            break;
        case u'l':
            if (is(kReplacements[10]))
                return {Effect::EntryTag, kReplacements[10].first.size(), {}};
            break;
        case u'a':
            if (scope == Scope::InFrontOfEndMarker && Holds(at, available, kEndMarker))
                return {Effect::EndMarker, kEndMarker.size(), {}};
            break;
        }
        break;
    case u'l':
        if (is(kReplacements[11]))
            return {Effect::EntryTag, kReplacements[11].first.size(), {}};
        break;
    case u'u':
        if (is(kReplacements[2]))
            return Known(kReplacements[2]);
        break;
    case u'a':
        if (is(kReplacements[1]))
            return Known(kReplacements[1]);
        break;
    }
    return {};
}

// Copies text to the output up to the next "<" or CR (or the end) and notes whether a brand text
// may start in it.
[[gnu::always_inline]] inline void CopyText(const char16_t* source, std::size_t size,
                                            std::size_t& in, char16_t* target, std::size_t& out,
                                            unsigned& brandStarts)
{
#if defined(QUILLBOX_SCAN_SSE2)
    const __m128i open = _mm_set1_epi16(short(u'<'));
    const __m128i carriageReturn = _mm_set1_epi16(short(u'\r'));
    const __m128i brand0 = _mm_set1_epi16(short(kBrand[0]));
    const __m128i brand1 = _mm_set1_epi16(short(kBrand.size() > 1 ? kBrand[1] : 0));
    // Eight units at a time, stored before they are looked at: units behind the stop are
    // overwritten by whatever comes next. Nine units must be readable for the shifted load.
    while (size - in > 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + out), block);
        const unsigned stops = unsigned(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi16(block, open), _mm_cmpeq_epi16(block, carriageReturn))));
        __m128i brandStart = _mm_cmpeq_epi16(block, brand0);
        if constexpr (kBrand.size() > 1) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + in + 1));
            brandStart = _mm_and_si128(brandStart, _mm_cmpeq_epi16(next, brand1));
        }
        brandStarts |= unsigned(_mm_movemask_epi8(brandStart)); // units behind a stop: harmless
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
    for (; in < size; ++in, ++out) {
        const char16_t unit = source[in];
        if (unit == u'<' || unit == u'\r')
            return;
        if (unit == kBrand[0] &&
            (kBrand.size() == 1 || (in + 1 < size && source[in + 1] == kBrand[1])))
            brandStarts = 1;
        target[out] = unit;
    }
}

// Replaces the brand text in output[from, end) in place; gives the new end.
std::size_t ReplaceBrand(char16_t* output, std::size_t from, std::size_t end)
{
    const std::u16string_view run(output + from, end - from);
    std::size_t at = unitsearch::FindText(run, kBrand);
    if (at == npos)
        return end;
    if constexpr (kPublisher.size() <= kBrand.size()) {
        // Never longer: the writes stay behind the part still to be searched.
        char16_t* const base = output + from;
        std::size_t read = 0;
        std::size_t write = 0;
        for (; at != npos; at = unitsearch::FindText(run, kBrand, read)) {
            std::memmove(base + write, base + read, (at - read) * sizeof(char16_t));
            write += at - read;
            std::memcpy(base + write, kPublisher.data(), kPublisher.size() * sizeof(char16_t));
            write += kPublisher.size();
            read = at + kBrand.size();
        }
        std::memmove(base + write, base + read, (run.size() - read) * sizeof(char16_t));
        return from + write + run.size() - read;
    } else {
        const std::u16string replaced = textprimitives::ReplaceAll(run, kBrand, kPublisher);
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
    std::u16string result(OutputCapacity(size), u'\0');
    char16_t* const output = result.data();

    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t runStart = 0;  // where the current brand run begins in the output
    std::size_t trimFloor = 0; // behind the output of the last tag: the end trim stops there
    unsigned brandStarts = 0;  // nonzero when the current brand run may hold the brand text
    std::u16string tag;        // an unusual tag as the replacements see it

    // A removal joins the text on both sides: a brand text may now span the join.
    const auto noteJoin = [&] {
        if (out > runStart && output[out - 1] == kBrand[0])
            brandStarts = 1;
    };
    const auto endBrandRun = [&] {
        if (brandStarts != 0)
            out = ReplaceBrand(output, runStart, out);
        brandStarts = 0;
    };
    const auto apply = [&](std::u16string_view replacement) {
        if (replacement.empty())
            noteJoin();
        for (const char16_t unit : replacement)
            output[out++] = unit;
        trimFloor = out;
    };

    for (;;) {
        CopyText(source, size, in, output, out, brandStarts);
        if (in == size)
            break;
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
        case Effect::Replaced:
            in += known.length;
            apply(known.replacement);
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
        in += length;
        if (const Replacement* replacement = ReplacementBeforeBrand(tag)) {
            apply(replacement->second);
            continue;
        }
        endBrandRun();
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
