// The ASCII classes the source reader asks about, one table look-up each, and the questions it
// asks of a unit with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sourcereading {

// ASCII classes, one table lookup each: the reader asks several per unit of text.
enum CharClass : std::uint16_t
{
    kDigit = 1 << 0,
    kAlpha = 1 << 1,
    kGluesBefore = 1 << 2,    // with letters and digits: makes a token of what precedes
    kUserInfo = 1 << 3,       // RFC 3986 userinfo without the field-ending sub-delimiters
    kGap = 1 << 4,            // between an address and its port in the next field (ASCII units)
    kJoiner = 1 << 5,         // . - : @ % + ~
    kAddressJoiner = 1 << 6,  // after an address a colon starts its port
    kFieldJoiner = 1 << 7,    // a port in the next field is also no port before a slash
    kSchemeChar = 1 << 8,     // letters, digits and + . -
    kAuthorityExtra = 1 << 9, // @ [ ]
    kHostChar = 1 << 10,      // letters, digits and . -
    kDotted = 1 << 11,        // digits and .
};

inline constexpr std::array<std::uint16_t, 128> kClasses = [] {
    std::array<std::uint16_t, 128> classes{};
    const auto mark = [&](std::string_view set, std::uint16_t bit) {
        for (const char c : set)
            classes[static_cast<unsigned char>(c)] |= bit;
    };
    for (char c = '0'; c <= '9'; ++c)
        classes[static_cast<unsigned char>(c)] |=
            kDigit | kGluesBefore | kUserInfo | kSchemeChar | kHostChar;
    for (char c = 'a'; c <= 'z'; ++c) {
        for (const char letter : {c, static_cast<char>(c - 'a' + 'A')})
            classes[static_cast<unsigned char>(letter)] |=
                kAlpha | kGluesBefore | kUserInfo | kSchemeChar | kHostChar;
    }
    mark("_.-:@/\\%+", kGluesBefore);
    mark("-._~%!$&*+=:", kUserInfo);
    mark(" \t\r\n\v\f,;|:=\"'", kGap);
    mark(".-:@%+~", kJoiner);
    mark(".-@%+~", kAddressJoiner);
    mark(".-:@%+~/", kFieldJoiner);
    mark("+.-", kSchemeChar);
    mark("@[]", kAuthorityExtra);
    mark(".-", kHostChar);
    mark("0123456789.", kDotted);
    return classes;
}();

inline bool Is(char16_t c, std::uint16_t classes)
{
    return c < 128 && (kClasses[c] & classes) != 0;
}

inline bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

inline bool IsAlpha(char16_t c)
{
    return Is(c, kAlpha);
}

inline bool IsAlnum(char16_t c)
{
    return Is(c, kDigit | kAlpha);
}

inline char AsciiLower(char16_t c)
{
    return static_cast<char>((c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c);
}

// Characters that make a token of what stands before an address: "a1.2.3.4", "5.1.2.3.4",
// "user@1.2.3.4", "/list/1.2.3.4".
inline bool GluesBefore(char16_t c)
{
    return Is(c, kGluesBefore);
}

inline bool IsUserInfoChar(char16_t c)
{
    return Is(c, kUserInfo);
}

inline bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == u'\u00A0' || c == u'\u3000';
}

inline bool IsGapChar(char16_t c)
{
    return Is(c, kGap) || c == u'\u00A0' || c == u'\u3000' || c == u'\uFEFF';
}

// What follows an address or a port glues it into a longer token: a letter, digit or '_', or
// one of `joiners` directly before a letter or digit ("1.2.3.4.5", "1.2.3.4:80-90").
inline bool GluedAfter(std::u16string_view text, std::size_t i, std::uint16_t joiners)
{
    if (i >= text.size())
        return false;
    const char16_t c = text[i];
    if (IsAlnum(c) || c == u'_')
        return true;
    return Is(c, joiners) && i + 1 < text.size() && IsAlnum(text[i + 1]);
}

} // namespace sourcereading
