// The charset choice (header, text-type defaults, meta elements of the head), the name to code page
// table and the decoding with its fall-backs.
#include "Charset.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unicode/ucnv.h>

namespace {

using Name = std::optional<std::string>;

// Maps each byte to the UTF-16 unit of the same value, so 0xC7 becomes U+00C7. This is the
// expected text wherever a body falls back to plain bytes, and it also widens the ASCII markup put
// in front of Chinese text.
std::u16string Widen(std::string_view bytes)
{
    std::u16string out;
    // The detour through unsigned char matters where char is signed: 0x80 converted directly would
    // be sign-extended to 0xFF80 instead of U+0080.
    for (const char c : bytes)
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Every byte from 0x00 to 0xFF once.
std::string AllBytes()
{
    std::string s;
    // The counter is an int because an unsigned char could not reach 256 and the loop would not
    // end. Appending one by one keeps the leading 0x00, at which a string built from a literal
    // would stop.
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

// "青鸾盒" in GBK and in UTF-8.
const std::string kGbk = "\xc7\xe0\xf0\xbd\xba\xd0";
// Three bytes per character here against two in GBK: E9 9D 92 carries the bits 1001 011101 010010,
// which is U+9752.
const std::string kUtf8 = "\xe9\x9d\x92\xe9\xb8\xbe\xe7\x9b\x92";

// --- Rule 1: the Content-Type header -----------------------------------------------------------

TEST(CharsetFromContentType, ParameterOrTextTypeDefault)
{
    // The name comes back spelled as in the header; only the media type and the parameter name are
    // matched without regard to case. A charset parameter counts for any type listed here, even
    // image/png, while the defaults need a text type: us-ascii for the XML ones, ISO-8859-1 for
    // html and plain. The quoted "a;b" checks that a semicolon inside quotes does not split the
    // parameter.
    const std::pair<std::string_view, Name> cases[] = {
        {"", std::nullopt},
        {"text/html", "ISO-8859-1"},
        {"text/plain", "ISO-8859-1"},
        {"TEXT/HTML", "ISO-8859-1"},
        {"text/html; charset=gbk", "gbk"},
        {"text/html;charset=UTF-8;level=1", "UTF-8"},
        {"Text/Html; Charset=\"GB2312\"", "GB2312"},
        {"text/html; name=\"a;b\"; charset=big5", "big5"},
        {"text/html; charset= ", "ISO-8859-1"}, // an empty parameter counts as none
        {"text/xml", "us-ascii"},
        {"text/xml-external-parsed-entity", "us-ascii"},
        {"text/svg+xml", "us-ascii"},
        {"text/xml; charset=utf-8", "utf-8"},
        {"application/xml", std::nullopt},
        {"application/xhtml+xml", std::nullopt},
        {"application/octet-stream", std::nullopt},
        {"image/png; charset=utf-8", "utf-8"},
        {"text", std::nullopt},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(charset::FromContentType(header), expected) << header;
}

// Parameters and case are ignored but the type must match as a whole, so text/htmlx is refused
// although it begins with text/html.
TEST(CharsetIsHtmlMediaType, TheThreeHtmlTypes)
{
    for (const char* html : {"text/html", "text/html; charset=gbk", "TEXT/HTML",
                             "text/html-sandboxed", "application/xhtml+xml"})
        EXPECT_TRUE(charset::IsHtmlMediaType(html)) << html;
    for (const char* other :
         {"", "text/plain", "text/xml", "application/xml", "text/htmlx", "application/json"})
        EXPECT_FALSE(charset::IsHtmlMediaType(other)) << other;
}

// --- Rule 2: the meta elements of the head -----------------------------------------------------

struct MetaCase
{
    const char* what;
    std::string page;
    // The charset in force before the page is looked at, such as the header's result.
    Name before;
    // Equal to before when no meta element in the page counts.
    Name after;
};

// The value starts as before and each meta element that names a charset replaces it: in "later
// meta wins" it goes from nullopt to big5 to gbk. The content of a Content-Type meta follows the
// header rule, so a bare text/html resets utf-8 to ISO-8859-1, whereas application/xhtml+xml
// yields nothing and leaves utf-8 standing.
TEST(CharsetFromMetaElements, LaterOverridesEarlier)
{
    // Over 4000 characters of script push the meta element far into the page, so a search limited
    // to a short prefix, such as the first 1024 bytes, would miss it.
    const std::string longScript = "<script>var s = '" + std::string(4000, 'x') + "';</script>";
    const MetaCase cases[] = {
        {"charset attribute", "<html><head><meta charset=\"gb2312\"></head>", "ISO-8859-1",
         "gb2312"},
        {"http-equiv",
         "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\"></head>",
         "ISO-8859-1", "gbk"},
        {"http-equiv, any case, single quotes",
         "<HEAD><META HTTP-EQUIV='content-type' CONTENT='text/html;charset=GBK'></HEAD>",
         std::nullopt, "GBK"},
        {"unquoted charset", "<head><meta charset=big5></head>", "ISO-8859-1", "big5"},
        {"http-equiv text type without charset gives the default",
         "<head><meta http-equiv=\"Content-Type\" content=\"text/html\"></head>", "utf-8",
         "ISO-8859-1"},
        {"http-equiv non-text type without charset leaves it",
         "<head><meta http-equiv=\"Content-Type\" content=\"application/xhtml+xml\"></head>",
         "utf-8", "utf-8"},
        {"other http-equiv ignored",
         "<head><meta http-equiv=\"refresh\" content=\"text/html; charset=gbk\"></head>", "utf-8",
         "utf-8"},
        {"later meta wins",
         "<head><meta charset=\"big5\"><meta http-equiv=\"Content-Type\" "
         "content=\"text/html; charset=gbk\"></head>",
         std::nullopt, "gbk"},
        {"charset attribute wins within one element",
         "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\" "
         "charset=\"utf-8\"></head>",
         std::nullopt, "utf-8"},
        {"empty charset attribute ignored", "<head><meta charset=\"\"></head>", "gbk", "gbk"},
        {"after </head> ignored", "<head></head><meta charset=\"gbk\">", "utf-8", "utf-8"},
        {"after <body> ignored", "<html><body><meta charset=\"gbk\">", "utf-8", "utf-8"},
        {"inside a comment ignored", "<head><!-- <meta charset=\"gbk\"> --></head>", "utf-8",
         "utf-8"},
        {"inside a script ignored",
         "<head><script>document.write('<meta charset=\"gbk\">');</script></head>", "utf-8",
         "utf-8"},
        {"after a long script still found",
         "<!DOCTYPE html><html><head>" + longScript + "<meta charset=\"gbk\"></head>", "utf-8",
         "gbk"},
        {"no head tags: the whole page", "<meta charset=\"gbk\"><p>text</p>", std::nullopt, "gbk"},
        {"no meta", "<html><head><title>x</title></head></html>", "utf-8", "utf-8"},
        {"unterminated tag ignored", "<head><meta charset=\"gbk\"", "utf-8", "utf-8"},
    };
    for (const MetaCase& c : cases)
        EXPECT_EQ(charset::FromMetaElements(c.page, c.before), c.after) << c.what;
}

// One page is used throughout, so the differences come from the header alone. For the HTML types
// its meta element replaces the header's charset; for the others the header's result stands, and
// an empty header leaves no charset.
TEST(CharsetChoose, MetaOnlyForHtmlResponses)
{
    const std::string page = "<html><head><meta charset=\"gb2312\"></head></html>";
    EXPECT_EQ(charset::Choose(page, "text/html; charset=utf-8"), "gb2312");
    EXPECT_EQ(charset::Choose(page, "application/xhtml+xml"), "gb2312");
    EXPECT_EQ(charset::Choose(page, "text/plain"), "ISO-8859-1");
    EXPECT_EQ(charset::Choose(page, "text/xml"), "us-ascii");
    EXPECT_EQ(charset::Choose(page, ""), std::nullopt);
}

// --- Rule 3: name to Windows code page ---------------------------------------------------------

TEST(CharsetCodePageOf, IanaNamesAndAliasesWithoutRegardToCase)
{
    // GB2312 and GBK share 936, while GB18030 has its own number. us-ascii is likewise kept apart
    // from ISO-8859-1, which decides whether high bytes become U+FFFD or characters.
    const std::pair<std::string_view, unsigned> cases[] = {
        {"GB2312", 936},
        {"gb2312", 936},
        {"GBK", 936},
        {"CP936", 936},
        {"csGB2312", 936},
        {"GB_2312-80", 936},
        {"GB18030", 54936},
        {"UTF-8", 65001},
        {"utf-8", 65001},
        {"ISO-8859-1", 28591},
        {"iso-8859-1", 28591},
        {"latin1", 28591},
        {"L1", 28591},
        {"ISO_8859-1", 28591},
        {"CP819", 28591},
        {"IBM819", 28591},
        {"ISO_8859-1:1987", 28591},
        {"csISOLatin1", 28591},
        {"us-ascii", 20127},
        {"ASCII", 20127},
        {"ANSI_X3.4-1968", 20127},
        {"us", 20127},
        {"Big5", 950},
        {"Shift_JIS", 932},
        {"EUC-JP", 51932},
        {"EUC-KR", 51949},
        {"KOI8-R", 20866},
        {"windows-1251", 1251},
        {"Windows-1252", 1252},
        {"ISO-8859-2", 28592},
        {"latin2", 28592},
        {"ISO-8859-15", 28605},
        {"ISO-8859-16", 28606},
        {"UTF-16LE", 1200},
        {"UTF-16BE", 1201},
        {"TIS-620", 874},
    };
    for (const auto& [name, codePage] : cases)
        EXPECT_EQ(charset::CodePageOf(name), codePage) << name;
}

// Apart from case the match is exact: a trailing space or a missing hyphen is enough to get no
// code page.
TEST(CharsetCodePageOf, NamesOutsideTheRegistryHaveNone)
{
    for (const char* name : {"", "utf8", "x-gbk", "gb-2312", "UTF-8 ", "unknown", "ISO-8859-12"})
        EXPECT_EQ(charset::CodePageOf(name), std::nullopt) << name;
}

TEST(CharsetConverterNameOf, Gb2312AndGbkDecodeAsCodePage936)
{
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(charset::ConverterNameOf(936), "windows-936-2000");
    EXPECT_EQ(charset::ConverterNameOf(4242), nullptr);
}

// --- Decoding ----------------------------------------------------------------------------------

struct DecodeCase
{
    const char* what;
    // Raw bytes. A row written as a literal ends at its first zero byte, so rows that need 0x00
    // take AllBytes().
    std::string body;
    std::string contentType;
    std::u16string text;
};

// Runs the whole chain: "GB2312" gives 936, which gives windows-936-2000. No name, or an unknown
// one, gives bytes; malformed input under a known charset gives U+FFFD and decoding goes on.
TEST(CharsetDecodeBody, ChosenCharsetAndFallbacks)
{
    // Pure ASCII, which code page 936 leaves unchanged, so Widen(meta) is also its decoded form.
    const std::string meta = "<head><meta charset=\"gb2312\"></head>";
    // The byte 0x80 tells the charsets apart: U+0080 for ISO-8859-1, the euro sign for
    // windows-1252, U+FFFD for us-ascii. In the bad GBK row the space cannot be a trail byte, so
    // only 0x81 is replaced and the space survives. The bad UTF-8 literal is split because a hex
    // escape takes all the hex digits that follow, and b is one.
    const DecodeCase cases[] = {
        {"gbk in the header", kGbk, "text/html; charset=gbk", u"青鸾盒"},
        {"GB2312 in the header", kGbk, "text/html; charset=GB2312", u"青鸾盒"},
        {"meta charset gb2312", meta + kGbk, "text/html", Widen(meta) + u"青鸾盒"},
        // 喆 is outside GB2312 proper: a strict EUC-CN converter would lose it.
        {"gb2312 decodes as code page 936", "\x86\xb4", "text/plain; charset=gb2312", u"喆"},
        {"meta against the header", meta + kGbk, "text/html; charset=utf-8",
         Widen(meta) + u"青鸾盒"},
        {"http-equiv meta",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\">" + kGbk,
         "text/html",
         u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\">青鸾盒"},
        {"UTF-8 Chinese", kUtf8, "text/html; charset=UTF-8", u"青鸾盒"},
        {"gb18030 four-byte sequence", "\x81\x30\x81\x30", "text/html; charset=gb18030", u"\u0080"},
        {"big5", "\xa4\xa4\xa4\xe5", "text/html; charset=big5", u"中文"},
        {"shift_jis", "\x93\xfa\x96\x7b", "text/html; charset=Shift_JIS", u"日本"},
        {"windows-1252", "\x80", "text/html; charset=windows-1252", u"€"},
        {"text/html without charset: ISO-8859-1", AllBytes(), "text/html", Widen(AllBytes())},
        {"no Content-Type at all: bytes", AllBytes(), "", Widen(AllBytes())},
        {"non-text type without charset: bytes", AllBytes(), "application/octet-stream",
         Widen(AllBytes())},
        {"unknown name: bytes", kGbk, "text/html; charset=x-no-such-charset", Widen(kGbk)},
        {"xml: us-ascii", "<a>\x80\xff</a>", "text/xml", u"<a>\uFFFD\uFFFD</a>"},
        {"us-ascii", "ok\xc7\xe0", "text/plain; charset=US-ASCII", u"ok\uFFFD\uFFFD"},
        {"bad UTF-8 gets U+FFFD",
         "a\xff"
         "b",
         "text/html; charset=utf-8", u"a\uFFFDb"},
        {"bad GBK gets U+FFFD", "a\x81 b", "text/html; charset=gbk", u"a\uFFFD b"},
        {"truncated GBK at the end gets U+FFFD", "a\xc7", "text/html; charset=gbk", u"a\uFFFD"},
        {"empty body", "", "text/html; charset=gbk", u""},
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(DecodeBody(c.body, c.contentType), c.text) << c.what;
}

TEST(CharsetDecode, NoConverterForTheCodePageGivesBytes)
{
    // Debian's ICU data has no ISO-8859-16 converter; elsewhere this case has nothing to show.
    UErrorCode err = U_ZERO_ERROR;
    if (UConverter* c = ucnv_open(charset::ConverterNameOf(28606), &err)) {
        // Has to come before GTEST_SKIP, which returns from the test and would leak the converter.
        ucnv_close(c);
        GTEST_SKIP() << "this ICU has an ISO-8859-16 converter";
    }
    // The name has a code page, 28606, but no converter. In ISO-8859-16 the byte 0xA1 is U+0104,
    // so getting U+00A1 shows that the bytes were passed through.
    EXPECT_EQ(DecodeBody("\xa1\xff", "text/html; charset=iso-8859-16"), u"\u00a1\u00ff");
}

TEST(CharsetDecode, WithoutCodePageEachByteIsItsOwnCharacter)
{
    // All 256 bytes must come back, so the leading 0x00 must not end the text, and 0x80 to 0x9F
    // stay control characters.
    EXPECT_EQ(charset::Decode(AllBytes(), std::nullopt), Widen(AllBytes()));
}

} // namespace
