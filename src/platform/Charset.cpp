/*
 * Turns the bytes of a response body into UTF-16 text, working out the charset from the
 * Content-Type header and, for HTML, from the meta elements of the page's head. DecodeBody drives
 * the steps: Choose picks a charset name, CodePageOf maps it to a Windows code page number, and
 * Decode maps that number to an ICU converter and runs it. A step that finds no answer hands on an
 * empty optional or a null pointer, and decoding then falls back to turning each byte into one
 * character, so the caller gets text for unknown names as well. Apart from the constant tables
 * there is no shared state; a HeadScanner lives for one scan.
 */
#include "Charset.h"

#include <algorithm>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

namespace charset {
namespace {

// Only A to Z change, whatever the locale; bytes from 0x80 up pass through untouched, so this can
// run over page bytes whose charset is not known yet.
char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The lengths are compared first because this form of std::equal takes no end for b and would read
// past a shorter one.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

// Serves both header values and HTML markup, so a change here alters how both are split.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The result is a view into the caller's characters, not a copy, so it must not outlive them.
// Input made up only of white space gives an empty view.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
    return out;
}

// What ParseContentType found. Both type and subtype stay empty when the value has no slash, which
// the callers' comparisons then treat as no match.
struct MediaType
{
    std::string type;    // lower case, e.g. "text"
    std::string subtype; // lower case, e.g. "html"
    // Keeps the case it was written in and is trimmed; when set it is never empty.
    std::optional<std::string> charset;
};

// Reads "type/subtype *( ; name=value )" where a value is a token or a quoted string.
MediaType ParseContentType(std::string_view value)
{
    MediaType m;
    // Without a semicolon this is npos, so the substr below takes the whole value and the
    // parameter loop does not run at all.
    const std::size_t semi = value.find(';');
    const std::string_view essence = Trim(value.substr(0, semi));
    if (const std::size_t slash = essence.find('/'); slash != std::string_view::npos) {
        m.type = Lower(Trim(essence.substr(0, slash)));
        m.subtype = Lower(Trim(essence.substr(slash + 1)));
    }
    // At the top of each pass i stands on the semicolon before the next parameter, or is npos when
    // none is left. In "text/html; foo; charset=utf-8" i starts at 9; the search from 10 meets the
    // semicolon at 14 before any equals sign, so foo is dropped, and the next pass finds the
    // equals sign at 23 and reads utf-8.
    std::size_t i = semi;
    while (i != std::string_view::npos && i < value.size()) {
        ++i; // past ';'
        // Looking for either character keeps a parameter that has no value from swallowing the
        // name of the one after it.
        const std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        const std::string_view name = Trim(value.substr(i, eq - i));
        std::size_t j = eq + 1;
        while (j < value.size() && IsSpace(value[j]))
            ++j;
        std::string param;
        if (j < value.size() && value[j] == '"') {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // string. The loop leaves j on the closing quote, or at the end of the value if there
            // is none.
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size())
                    ++j;
                param += value[j];
            }
            // Searching from j, past the quoted text, means a semicolon inside the quotes does not
            // end the parameter.
            i = value.find(';', j);
        } else {
            i = value.find(';', j);
            // When no semicolon follows, the length passed is npos and the rest of the value is
            // taken; computing i - j from npos would only give a huge number by wrap-around.
            param = Trim(value.substr(j, i == std::string_view::npos ? i : i - j));
        }
        // The first charset with a non-empty value wins. An empty one leaves the field unset, so a
        // later one can still fill it.
        if (!m.charset && EqualsNoCase(name, "charset")) {
            // Trimmed again because a quoted value can carry spaces inside its quotes.
            const std::string_view trimmed = Trim(param);
            if (!trimmed.empty())
                m.charset = std::string(trimmed);
        }
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Charset name -> Windows code page.
//
// Names and aliases as the IANA character-set registry lists them, for every registered charset
// that has a Windows code page (code page numbers as Windows identifies them). Compared without
// regard to case.
struct NameCodePage
{
    std::string_view name;
    unsigned codePage;
};

// Searched from the top by CodePageOf, so the first row with a matching name decides. A code page
// used here also needs a row in kConverterOfCodePage, unless it is kUsAscii; without one its text
// is decoded byte for byte.
constexpr NameCodePage kCodePageOfName[] = {
    // US-ASCII
    {"US-ASCII", 20127},
    {"ANSI_X3.4-1968", 20127},
    {"iso-ir-6", 20127},
    {"ANSI_X3.4-1986", 20127},
    {"ISO_646.irv:1991", 20127},
    {"ASCII", 20127},
    {"ISO646-US", 20127},
    {"us", 20127},
    {"IBM367", 20127},
    {"cp367", 20127},
    {"csASCII", 20127},
    // ISO 8859 parts
    {"ISO-8859-1", 28591},
    {"ISO_8859-1:1987", 28591},
    {"iso-ir-100", 28591},
    {"ISO_8859-1", 28591},
    {"latin1", 28591},
    {"l1", 28591},
    {"IBM819", 28591},
    {"CP819", 28591},
    {"csISOLatin1", 28591},
    {"ISO-8859-2", 28592},
    {"ISO_8859-2:1987", 28592},
    {"iso-ir-101", 28592},
    {"ISO_8859-2", 28592},
    {"latin2", 28592},
    {"l2", 28592},
    {"csISOLatin2", 28592},
    {"ISO-8859-3", 28593},
    {"ISO_8859-3:1988", 28593},
    {"iso-ir-109", 28593},
    {"ISO_8859-3", 28593},
    {"latin3", 28593},
    {"l3", 28593},
    {"csISOLatin3", 28593},
    {"ISO-8859-4", 28594},
    {"ISO_8859-4:1988", 28594},
    {"iso-ir-110", 28594},
    {"ISO_8859-4", 28594},
    {"latin4", 28594},
    {"l4", 28594},
    {"csISOLatin4", 28594},
    {"ISO-8859-5", 28595},
    {"ISO_8859-5:1988", 28595},
    {"iso-ir-144", 28595},
    {"ISO_8859-5", 28595},
    {"cyrillic", 28595},
    {"csISOLatinCyrillic", 28595},
    {"ISO-8859-6", 28596},
    {"ISO_8859-6:1987", 28596},
    {"iso-ir-127", 28596},
    {"ISO_8859-6", 28596},
    {"ECMA-114", 28596},
    {"ASMO-708", 28596},
    {"arabic", 28596},
    {"csISOLatinArabic", 28596},
    {"ISO-8859-7", 28597},
    {"ISO_8859-7:1987", 28597},
    {"iso-ir-126", 28597},
    {"ISO_8859-7", 28597},
    {"ELOT_928", 28597},
    {"ECMA-118", 28597},
    {"greek", 28597},
    {"greek8", 28597},
    {"csISOLatinGreek", 28597},
    {"ISO-8859-8", 28598},
    {"ISO_8859-8:1988", 28598},
    {"iso-ir-138", 28598},
    {"ISO_8859-8", 28598},
    {"hebrew", 28598},
    {"csISOLatinHebrew", 28598},
    {"ISO-8859-8-I", 38598},
    {"ISO_8859-8-I", 38598},
    {"csISO88598I", 38598},
    {"ISO-8859-9", 28599},
    {"ISO_8859-9:1989", 28599},
    {"iso-ir-148", 28599},
    {"ISO_8859-9", 28599},
    {"latin5", 28599},
    {"l5", 28599},
    {"csISOLatin5", 28599},
    {"ISO-8859-10", 28600},
    {"iso-ir-157", 28600},
    {"l6", 28600},
    {"ISO_8859-10:1992", 28600},
    {"csISOLatin6", 28600},
    {"latin6", 28600},
    {"ISO-8859-13", 28603},
    {"csISO885913", 28603},
    {"ISO-8859-14", 28604},
    {"iso-ir-199", 28604},
    {"ISO_8859-14:1998", 28604},
    {"ISO_8859-14", 28604},
    {"latin8", 28604},
    {"iso-celtic", 28604},
    {"l8", 28604},
    {"csISO885914", 28604},
    {"ISO-8859-15", 28605},
    {"ISO_8859-15", 28605},
    {"Latin-9", 28605},
    {"csISO885915", 28605},
    {"ISO-8859-16", 28606},
    {"iso-ir-226", 28606},
    {"ISO_8859-16:2001", 28606},
    {"ISO_8859-16", 28606},
    {"latin10", 28606},
    {"l10", 28606},
    {"csISO885916", 28606},
    // Chinese
    {"GB2312", 936},
    {"csGB2312", 936},
    {"GB_2312-80", 936},
    {"iso-ir-58", 936},
    {"chinese", 936},
    {"csISO58GB231280", 936},
    {"GBK", 936},
    {"CP936", 936},
    {"MS936", 936},
    {"windows-936", 936},
    {"csGBK", 936},
    {"GB18030", 54936},
    {"csGB18030", 54936},
    {"HZ-GB-2312", 52936},
    {"Big5", 950},
    {"csBig5", 950},
    // Japanese
    {"Shift_JIS", 932},
    {"MS_Kanji", 932},
    {"csShiftJIS", 932},
    {"Windows-31J", 932},
    {"csWindows31J", 932},
    {"EUC-JP", 51932},
    {"Extended_UNIX_Code_Packed_Format_for_Japanese", 51932},
    {"csEUCPkdFmtJapanese", 51932},
    {"CP51932", 51932},
    {"csCP51932", 51932},
    {"ISO-2022-JP", 50220},
    {"csISO2022JP", 50220},
    {"CP50220", 50220},
    {"csCP50220", 50220},
    // Korean
    {"KS_C_5601-1987", 949},
    {"iso-ir-149", 949},
    {"KS_C_5601-1989", 949},
    {"KSC_5601", 949},
    {"korean", 949},
    {"csKSC56011987", 949},
    {"EUC-KR", 51949},
    {"csEUCKR", 51949},
    {"ISO-2022-KR", 50225},
    {"csISO2022KR", 50225},
    // Thai
    {"TIS-620", 874},
    {"csTIS620", 874},
    {"ISO-8859-11", 874},
    {"windows-874", 874},
    {"csWindows874", 874},
    // Cyrillic
    {"KOI8-R", 20866},
    {"csKOI8R", 20866},
    {"KOI8-U", 21866},
    {"csKOI8U", 21866},
    // Windows code pages
    {"windows-1250", 1250},
    {"cswindows1250", 1250},
    {"windows-1251", 1251},
    {"cswindows1251", 1251},
    {"windows-1252", 1252},
    {"cswindows1252", 1252},
    {"windows-1253", 1253},
    {"cswindows1253", 1253},
    {"windows-1254", 1254},
    {"cswindows1254", 1254},
    {"windows-1255", 1255},
    {"cswindows1255", 1255},
    {"windows-1256", 1256},
    {"cswindows1256", 1256},
    {"windows-1257", 1257},
    {"cswindows1257", 1257},
    {"windows-1258", 1258},
    {"cswindows1258", 1258},
    // Unicode
    {"UTF-8", 65001},
    {"csUTF8", 65001},
    {"UTF-7", 65000},
    {"csUTF7", 65000},
    {"UTF-16", 1200},
    {"csUTF16", 1200},
    {"UTF-16LE", 1200},
    {"csUTF16LE", 1200},
    {"UTF-16BE", 1201},
    {"csUTF16BE", 1201},
    {"ISO-10646-UCS-2", 1200},
    {"csUnicode", 1200},
    {"UTF-32", 12000},
    {"csUTF32", 12000},
    {"UTF-32LE", 12000},
    {"csUTF32LE", 12000},
    {"UTF-32BE", 12001},
    {"csUTF32BE", 12001},
    // Apple
    {"macintosh", 10000},
    {"mac", 10000},
    {"csMacintosh", 10000},
    // IBM PC code pages
    {"IBM437", 437},
    {"cp437", 437},
    {"437", 437},
    {"csPC8CodePage437", 437},
    {"IBM775", 775},
    {"cp775", 775},
    {"csPC775Baltic", 775},
    {"IBM850", 850},
    {"cp850", 850},
    {"850", 850},
    {"csPC850Multilingual", 850},
    {"IBM852", 852},
    {"cp852", 852},
    {"852", 852},
    {"csPCp852", 852},
    {"IBM855", 855},
    {"cp855", 855},
    {"855", 855},
    {"csIBM855", 855},
    {"IBM857", 857},
    {"cp857", 857},
    {"857", 857},
    {"csIBM857", 857},
    {"IBM00858", 858},
    {"CCSID00858", 858},
    {"CP00858", 858},
    {"PC-Multilingual-850+euro", 858},
    {"csIBM00858", 858},
    {"IBM860", 860},
    {"cp860", 860},
    {"860", 860},
    {"csIBM860", 860},
    {"IBM861", 861},
    {"cp861", 861},
    {"861", 861},
    {"cp-is", 861},
    {"csIBM861", 861},
    {"IBM862", 862},
    {"cp862", 862},
    {"862", 862},
    {"csPC862LatinHebrew", 862},
    {"IBM863", 863},
    {"cp863", 863},
    {"863", 863},
    {"csIBM863", 863},
    {"IBM864", 864},
    {"cp864", 864},
    {"csIBM864", 864},
    {"IBM865", 865},
    {"cp865", 865},
    {"865", 865},
    {"csIBM865", 865},
    {"IBM866", 866},
    {"cp866", 866},
    {"866", 866},
    {"csIBM866", 866},
    {"IBM869", 869},
    {"cp869", 869},
    {"869", 869},
    {"cp-gr", 869},
    {"csIBM869", 869},
    // IBM EBCDIC code pages
    {"IBM037", 37},
    {"cp037", 37},
    {"ebcdic-cp-us", 37},
    {"ebcdic-cp-ca", 37},
    {"ebcdic-cp-wt", 37},
    {"ebcdic-cp-nl", 37},
    {"csIBM037", 37},
    {"IBM500", 500},
    {"CP500", 500},
    {"ebcdic-cp-be", 500},
    {"ebcdic-cp-ch", 500},
    {"csIBM500", 500},
    {"IBM870", 870},
    {"CP870", 870},
    {"ebcdic-cp-roece", 870},
    {"ebcdic-cp-yu", 870},
    {"csIBM870", 870},
    {"IBM1026", 1026},
    {"CP1026", 1026},
    {"csIBM1026", 1026},
    {"IBM01047", 1047},
    {"IBM-1047", 1047},
    {"csIBM1047", 1047},
    {"IBM01140", 1140},
    {"CCSID01140", 1140},
    {"CP01140", 1140},
    {"ebcdic-us-37+euro", 1140},
    {"csIBM01140", 1140},
    {"IBM01141", 1141},
    {"CCSID01141", 1141},
    {"CP01141", 1141},
    {"ebcdic-de-273+euro", 1141},
    {"csIBM01141", 1141},
    {"IBM01142", 1142},
    {"CCSID01142", 1142},
    {"CP01142", 1142},
    {"ebcdic-dk-277+euro", 1142},
    {"ebcdic-no-277+euro", 1142},
    {"csIBM01142", 1142},
    {"IBM01143", 1143},
    {"CCSID01143", 1143},
    {"CP01143", 1143},
    {"ebcdic-fi-278+euro", 1143},
    {"ebcdic-se-278+euro", 1143},
    {"csIBM01143", 1143},
    {"IBM01144", 1144},
    {"CCSID01144", 1144},
    {"CP01144", 1144},
    {"ebcdic-it-280+euro", 1144},
    {"csIBM01144", 1144},
    {"IBM01145", 1145},
    {"CCSID01145", 1145},
    {"CP01145", 1145},
    {"ebcdic-es-284+euro", 1145},
    {"csIBM01145", 1145},
    {"IBM01146", 1146},
    {"CCSID01146", 1146},
    {"CP01146", 1146},
    {"ebcdic-gb-285+euro", 1146},
    {"csIBM01146", 1146},
    {"IBM01147", 1147},
    {"CCSID01147", 1147},
    {"CP01147", 1147},
    {"ebcdic-fr-297+euro", 1147},
    {"csIBM01147", 1147},
    {"IBM01148", 1148},
    {"CCSID01148", 1148},
    {"CP01148", 1148},
    {"ebcdic-international-500+euro", 1148},
    {"csIBM01148", 1148},
    {"IBM01149", 1149},
    {"CCSID01149", 1149},
    {"CP01149", 1149},
    {"ebcdic-is-871+euro", 1149},
    {"csIBM01149", 1149},
    {"IBM273", 20273},
    {"CP273", 20273},
    {"csIBM273", 20273},
    {"IBM277", 20277},
    {"EBCDIC-CP-DK", 20277},
    {"EBCDIC-CP-NO", 20277},
    {"csIBM277", 20277},
    {"IBM278", 20278},
    {"CP278", 20278},
    {"ebcdic-cp-fi", 20278},
    {"ebcdic-cp-se", 20278},
    {"csIBM278", 20278},
    {"IBM280", 20280},
    {"CP280", 20280},
    {"ebcdic-cp-it", 20280},
    {"csIBM280", 20280},
    {"IBM284", 20284},
    {"CP284", 20284},
    {"ebcdic-cp-es", 20284},
    {"csIBM284", 20284},
    {"IBM285", 20285},
    {"CP285", 20285},
    {"ebcdic-cp-gb", 20285},
    {"csIBM285", 20285},
    {"IBM290", 20290},
    {"cp290", 20290},
    {"EBCDIC-JP-kana", 20290},
    {"csIBM290", 20290},
    {"IBM297", 20297},
    {"cp297", 20297},
    {"ebcdic-cp-fr", 20297},
    {"csIBM297", 20297},
    {"IBM420", 20420},
    {"cp420", 20420},
    {"ebcdic-cp-ar1", 20420},
    {"csIBM420", 20420},
    {"IBM423", 20423},
    {"cp423", 20423},
    {"ebcdic-cp-gr", 20423},
    {"csIBM423", 20423},
    {"IBM424", 20424},
    {"cp424", 20424},
    {"ebcdic-cp-he", 20424},
    {"csIBM424", 20424},
    {"IBM-Thai", 20838},
    {"csIBMThai", 20838},
    {"IBM871", 20871},
    {"CP871", 20871},
    {"ebcdic-cp-is", 20871},
    {"csIBM871", 20871},
    {"IBM880", 20880},
    {"cp880", 20880},
    {"EBCDIC-Cyrillic", 20880},
    {"csIBM880", 20880},
    {"IBM905", 20905},
    {"CP905", 20905},
    {"ebcdic-cp-tr", 20905},
    {"csIBM905", 20905},
    {"IBM00924", 20924},
    {"CCSID00924", 20924},
    {"CP00924", 20924},
    {"ebcdic-Latin9--euro", 20924},
    {"csIBM00924", 20924},
};

// Code page -> the ICU converter that implements it. 936 is GBK (ICU's "GB2312" is strict
// EUC-CN and would lose the GBK extension). 20127 is decoded without ICU (see Decode).
struct CodePageConverter
{
    unsigned codePage;
    // A name passed to ucnv_open as it stands. If the ICU in use does not know it, opening fails
    // and Decode falls back.
    const char* converter;
};

// Holds one row per code page. Several charset names can lead to the same row, as GB2312, GBK and
// windows-936 all do through 936.
constexpr CodePageConverter kConverterOfCodePage[] = {
    {37, "ibm-37"},
    {437, "ibm-437"},
    {500, "ibm-500"},
    {775, "ibm-775"},
    {850, "ibm-850"},
    {852, "ibm-852"},
    {855, "ibm-855"},
    {857, "ibm-857"},
    {858, "ibm-858"},
    {860, "ibm-860"},
    {861, "ibm-861"},
    {862, "ibm-862"},
    {863, "ibm-863"},
    {864, "ibm-864"},
    {865, "ibm-865"},
    {866, "ibm-866"},
    {869, "ibm-869"},
    {870, "ibm-870"},
    {874, "windows-874-2000"},
    {932, "windows-932"},
    {936, "windows-936-2000"},
    {949, "windows-949-2000"},
    {950, "windows-950-2000"},
    {1026, "ibm-1026"},
    {1047, "ibm-1047"},
    {1140, "ibm-1140"},
    {1141, "ibm-1141"},
    {1142, "ibm-1142"},
    {1143, "ibm-1143"},
    {1144, "ibm-1144"},
    {1145, "ibm-1145"},
    {1146, "ibm-1146"},
    {1147, "ibm-1147"},
    {1148, "ibm-1148"},
    {1149, "ibm-1149"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {10000, "macintosh"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20273, "ibm-273"},
    {20277, "ibm-277"},
    {20278, "ibm-278"},
    {20280, "ibm-280"},
    {20284, "ibm-284"},
    {20285, "ibm-285"},
    {20290, "ibm-290"},
    {20297, "ibm-297"},
    {20420, "ibm-420"},
    {20423, "ibm-423"},
    {20424, "ibm-424"},
    {20838, "ibm-838"},
    {20866, "KOI8-R"},
    {20871, "ibm-871"},
    {20880, "ibm-880"},
    {20905, "ibm-905"},
    {20924, "ibm-924"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28600, "ISO-8859-10"},
    {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},
    {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"},
    {38598, "ISO-8859-8-I"},
    {50220, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {51932, "EUC-JP"},
    {51949, "EUC-KR"},
    {52936, "HZ-GB-2312"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// Must stay the number that kCodePageOfName gives for US-ASCII, since Decode compares against it
// before looking for a converter.
constexpr unsigned kUsAscii = 20127;
// Fits in one UTF-16 unit, which AsciiOnly relies on to write exactly one unit per byte.
constexpr char16_t kReplacement = u'\uFFFD';

// The fallback that cannot reject any input: each byte becomes the character of the same number,
// so 0xE9 becomes U+00E9. The cast through unsigned char matters where char is signed, since 0xE9
// would otherwise be widened to 0xFFE9.
std::u16string ByteForByte(std::string_view bytes)
{
    std::u16string out(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), out.begin(),
                   [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
    return out;
}

// US-ASCII defines only 0x00 to 0x7F, so each higher byte becomes one U+FFFD: the two bytes 0xC3
// 0xA9 give two replacement characters.
std::u16string AsciiOnly(std::string_view bytes)
{
    std::u16string out(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 ? static_cast<char16_t>(b) : kReplacement;
    });
    return out;
}

// Every byte sequence the converter cannot map becomes U+FFFD (ICU's own substitution would give
// U+001A for a single bad byte in some code pages, an invisible control character).
void SubstituteReplacementCharacter(const void*, UConverterToUnicodeArgs* args, const char*,
                                    int32_t, UConverterCallbackReason reason, UErrorCode* err)
{
    // ICU's enumeration puts the three reasons that report bad input (unassigned, illegal,
    // irregular) before the notifications, so one comparison tells them apart.
    if (reason > UCNV_IRREGULAR)
        return; // reset, close, clone: nothing to write
    *err = U_ZERO_ERROR;
    // The error is cleared before the write because ICU calls in with it set, and the write
    // function does nothing while it holds a failure. Leaving it set would also end the whole
    // conversion at the first bad byte.
    const UChar replacement = kReplacement;
    // If the output is full, ICU keeps the character inside the converter and reports an overflow,
    // which the loop in DecodeWithIcu answers with a larger buffer.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Lets unique_ptr close the converter on every way out of DecodeWithIcu, early returns included.
struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Gives nullopt when the converter cannot be opened or set up, or when ICU reports an error other
// than a full buffer. Bad bytes are no error here, since the callback replaces them.
std::optional<std::u16string> DecodeWithIcu(std::string_view bytes, const char* converterName)
{
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converterName, &err));
    if (U_FAILURE(err) || !cnv)
        return std::nullopt;
    // Opening can succeed and still leave a warning in err, so it is reset before the next call.
    err = U_ZERO_ERROR;
    ucnv_setToUCallBack(cnv.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err))
        return std::nullopt;

    // One unit per byte is enough for many charsets, and the loop below enlarges the buffer for
    // the rest. The extra 16 also keep the size above zero for an empty body, as doubling zero
    // would never make room.
    std::u16string out(bytes.size() + 16, u'\0');
    const char* source = bytes.data();
    const char* const sourceLimit = bytes.data() + bytes.size();
    std::size_t written = 0;
    // Each pass resumes where the last one stopped: ICU moves source forward itself and keeps its
    // state, with any characters that did not fit, in the converter. Restarting from the first
    // byte would write text twice.
    for (;;) {
        // Worked out afresh from the count on each pass, because the resize below may move the
        // buffer and leave an old pointer dangling.
        UChar* target = out.data() + written;
        err = U_ZERO_ERROR;
        // The flush argument is true because sourceLimit is the real end of the input. A
        // multi-byte sequence cut off there is then reported to the callback and becomes U+FFFD
        // rather than being held back for more bytes.
        ucnv_toUnicode(cnv.get(), &target, out.data() + out.size(), &source, sourceLimit, nullptr,
                       true, &err);
        // Taken before the error is looked at, since the units written before an overflow count
        // too.
        written = static_cast<std::size_t>(target - out.data());
        // A full buffer is expected and only means another pass: 100 bytes start with 116 units,
        // then get 232.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(err))
            return std::nullopt;
        break;
    }
    // Cuts off the unused zero units at the end.
    out.resize(written);
    return out;
}

// The http-equiv, content and charset attributes of one meta element.
struct MetaAttributes
{
    // Unset means that the attribute is missing; an attribute written without a value is set to an
    // empty string.
    std::optional<std::string> httpEquiv, content, charset;
};

// A tiny HTML tokenizer, just enough to find the meta elements of the head. It reads the whole
// head, not just its first 1024 bytes as a browser's prescan does: the body is in memory already,
// and list pages often put long inline scripts and styles before their meta elements. It stops at
// </head> or <body> so that markup quoted further down the page cannot change the charset.
class HeadScanner
{
public:
    // Keeps only a view, so the page must stay alive and unchanged until Scan has finished.
    explicit HeadScanner(std::string_view page) : page_(page) {}

    // Calls onMeta for every meta element of the head, in document order.
    template <class F> void Scan(F&& onMeta)
    {
        // Every pass that goes on leaves pos_ beyond the '<' it found, which is what guarantees
        // that the loop ends.
        while (pos_ < page_.size()) {
            const std::size_t lt = page_.find('<', pos_);
            if (lt == std::string_view::npos)
                return;
            pos_ = lt + 1;
            // Tested before the general "<!" case, because a comment may contain '>' and tags of
            // its own. A meta element that has been commented out must not be reported.
            if (page_.substr(lt, 4) == "<!--") {
                SkipPast("-->", lt + 4);
                continue;
            }
            // Doctypes and processing instructions have no attributes of interest and are skipped
            // to the next '>'.
            if (pos_ < page_.size() && (page_[pos_] == '!' || page_[pos_] == '?')) {
                SkipPast(">", pos_);
                continue;
            }
            const bool endTag = pos_ < page_.size() && page_[pos_] == '/';
            if (endTag)
                ++pos_;
            if (pos_ >= page_.size() || !IsAlpha(page_[pos_]))
                continue; // a lone '<' is text
            const std::string name = ReadTagName();
            if (endTag) {
                // Other end tags are passed over, so a stray one does not cut the scan short.
                if (name == "head")
                    return;
                SkipPast(">", pos_);
                continue;
            }
            if (name == "body")
                return;
            // Attributes are read for every start tag, not only meta, because that is how the
            // tag's real end is found: a '>' inside a quoted value does not close it.
            MetaAttributes attrs;
            if (!ReadAttributes(attrs))
                return; // the page ends inside the tag: no tag at all
            // The contents of these other elements are text, not markup. A script holding the
            // string "<meta charset=...>" would otherwise count as a declaration.
            if (name == "meta")
                onMeta(attrs);
            else if (name == "script" || name == "style" || name == "title" || name == "textarea")
                SkipRawText(name);
        }
    }

private:
    static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // A marker that is missing puts pos_ at the end of the page, which finishes the scan.
    void SkipPast(std::string_view marker, std::size_t from)
    {
        const std::size_t at = page_.find(marker, from);
        pos_ = at == std::string_view::npos ? page_.size() : at + marker.size();
    }

    // Scan has checked that the first character is a letter, so the name is not empty. It is
    // lower-cased for the comparisons in Scan, and pos_ stays on the character that ended it for
    // ReadAttributes to deal with.
    std::string ReadTagName()
    {
        std::string name;
        while (pos_ < page_.size() && !IsSpace(page_[pos_]) && page_[pos_] != '/' &&
               page_[pos_] != '>')
            name += AsciiLower(page_[pos_++]);
        return name;
    }

    // Reads the attributes up to and including the tag's '>'; keeps the first of each name.
    // False when the page ends before the '>'.
    bool ReadAttributes(MetaAttributes& attrs)
    {
        while (pos_ < page_.size()) {
            // Slashes are skipped like spaces, so the one in "<meta charset="x" />" does not turn
            // into an attribute name.
            while (pos_ < page_.size() && (IsSpace(page_[pos_]) || page_[pos_] == '/'))
                ++pos_;
            if (pos_ >= page_.size())
                return false;
            if (page_[pos_] == '>') {
                ++pos_;
                return true;
            }
            std::string name;
            // The first character is taken whatever it is, even '='. That way a stray one cannot
            // stall the loop.
            do {
                name += AsciiLower(page_[pos_++]);
            } while (pos_ < page_.size() && !IsSpace(page_[pos_]) && page_[pos_] != '/' &&
                     page_[pos_] != '>' && page_[pos_] != '=');
            // p looks ahead over spaces for an equals sign, while pos_ moves only if one is there.
            // So "charset = x" is one attribute with a value, and "async charset" is two without.
            std::size_t p = pos_;
            while (p < page_.size() && IsSpace(page_[p]))
                ++p;
            std::string value;
            if (p < page_.size() && page_[p] == '=') {
                ++p;
                while (p < page_.size() && IsSpace(page_[p]))
                    ++p;
                if (p < page_.size() && (page_[p] == '"' || page_[p] == '\'')) {
                    const char quote = page_[p++];
                    // With no closing quote the value runs to the end of the page. The outer loop
                    // then stops and the method returns false, so the tag is dropped.
                    const std::size_t close = page_.find(quote, p);
                    const std::size_t end = close == std::string_view::npos ? page_.size() : close;
                    value = page_.substr(p, end - p);
                    p = close == std::string_view::npos ? end : close + 1;
                } else {
                    // An unquoted value ends at white space or '>' but not at a slash, so
                    // content=text/html is kept whole.
                    const std::size_t start = p;
                    while (p < page_.size() && !IsSpace(page_[p]) && page_[p] != '>')
                        ++p;
                    value = page_.substr(start, p - start);
                }
                pos_ = p;
            }
            // Other attributes get no slot: they are parsed only to move past them.
            std::optional<std::string>* slot = name == "http-equiv" ? &attrs.httpEquiv
                                               : name == "content"  ? &attrs.content
                                               : name == "charset"  ? &attrs.charset
                                                                    : nullptr;
            // The test is whether the attribute was seen, not whether it had text, so an empty
            // first one still shuts out a later duplicate.
            if (slot && !*slot)
                *slot = std::move(value);
        }
        return false;
    }

    // Skips the text of a raw-text element up to and including its end tag.
    void SkipRawText(const std::string& name)
    {
        // Scan calls this with pos_ just after the start tag's '>'.
        const std::string endTag = "</" + name;
        for (std::size_t at = page_.find("</", pos_); at != std::string_view::npos;
             at = page_.find("</", at + 2)) {
            // Near the end of the page substr returns a shorter piece, which EqualsNoCase rejects
            // by its length. Other "</" sequences, such as "</b>" in a script's string, are
            // stepped over.
            if (EqualsNoCase(page_.substr(at, endTag.size()), endTag)) {
                SkipPast(">", at + endTag.size());
                return;
            }
        }
        // Without an end tag the rest of the page counts as the element's text, so nothing after
        // it is reported.
        pos_ = page_.size();
    }

    std::string_view page_;
    // The next character to read; it may equal the page's size but does not pass it.
    std::size_t pos_ = 0;
};

} // namespace

// A charset parameter wins for any media type. Without one, only text types get a default:
// "text/xml" gives us-ascii, "text/html" gives ISO-8859-1, and "application/json" gives nullopt.
std::optional<std::string> FromContentType(std::string_view contentType)
{
    MediaType m = ParseContentType(contentType);
    if (m.charset)
        return m.charset;
    if (m.type != "text" || m.subtype.empty())
        return std::nullopt;
    // The length test asks for at least one character in front of "+xml".
    const bool xml = m.subtype == "xml" || m.subtype == "xml-external-parsed-entity" ||
                     (m.subtype.size() > 4 && m.subtype.ends_with("+xml"));
    return std::string(xml ? "us-ascii" : "ISO-8859-1");
}

// Parameters play no part, so "Text/HTML; charset=x" counts as HTML: the parser has already
// lower-cased the type and cut off the rest.
bool IsHtmlMediaType(std::string_view contentType)
{
    const MediaType m = ParseContentType(contentType);
    return (m.type == "text" && (m.subtype == "html" || m.subtype == "html-sandboxed")) ||
           (m.type == "application" && m.subtype == "xhtml+xml");
}

// Each declaration found replaces the one before, so the last in the head wins. A head without any
// returns current as it was passed in.
std::optional<std::string> FromMetaElements(std::string_view page,
                                            std::optional<std::string> current)
{
    HeadScanner(page).Scan([&current](const MetaAttributes& meta) {
        if (meta.httpEquiv && meta.content && EqualsNoCase(Trim(*meta.httpEquiv), "content-type"))
            if (auto declared = FromContentType(*meta.content))
                current = std::move(declared);
        // Checked after the http-equiv pair, so when one element has both, its charset attribute
        // decides. The name is not looked up here; an unknown one replaces a known one as well.
        if (meta.charset)
            if (const std::string_view name = Trim(*meta.charset); !name.empty())
                current = std::string(name);
    });
    return current;
}

// The header is read first and also decides whether the page is looked at. For HTML a meta
// declaration overrides the header's charset; for other types, such as "text/plain", the body is
// never scanned.
std::optional<std::string> Choose(std::string_view body, std::string_view contentTypeHeader)
{
    std::optional<std::string> chosen = FromContentType(contentTypeHeader);
    if (IsHtmlMediaType(contentTypeHeader))
        chosen = FromMetaElements(body, std::move(chosen));
    return chosen;
}

// Neither trims nor guesses: the name must match a row in full, apart from case. The names that
// reach it from Choose have been trimmed already.
std::optional<unsigned> CodePageOf(std::string_view charsetName)
{
    for (const NameCodePage& entry : kCodePageOfName)
        if (EqualsNoCase(entry.name, charsetName))
            return entry.codePage;
    return std::nullopt;
}

// Returns a pointer to a string literal, so there is nothing to free. Null means that the table
// has no row for the page.
const char* ConverterNameOf(unsigned codePage)
{
    for (const CodePageConverter& entry : kConverterOfCodePage)
        if (entry.codePage == codePage)
            return entry.converter;
    return nullptr;
}

// Always yields text: an absent code page, one without a converter and a converter that fails all
// end in ByteForByte.
std::u16string Decode(std::string_view bytes, std::optional<unsigned> codePage)
{
    if (!codePage)
        return ByteForByte(bytes);
    // Has to come before the table lookup, which has no row for this page and would lead to the
    // byte-for-byte fallback, letting bytes from 0x80 up through as characters.
    if (*codePage == kUsAscii)
        return AsciiOnly(bytes);
    if (const char* converter = ConverterNameOf(*codePage))
        if (auto text = DecodeWithIcu(bytes, converter))
            return std::move(*text);
    return ByteForByte(bytes);
}

} // namespace charset

// For the header "text/html; charset=windows-1251" and a page without meta declarations, the name
// maps to 1251 and ICU's windows-1251 converter does the work.
std::u16string DecodeBody(std::string_view bytes, std::string_view contentTypeHeader)
{
    const std::optional<std::string> name = charset::Choose(bytes, contentTypeHeader);
    // A missing name and a name not in the table both arrive at Decode as nullopt and are treated
    // alike.
    return charset::Decode(bytes, name ? charset::CodePageOf(*name) : std::nullopt);
}
