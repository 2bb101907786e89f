#include "Charset.h"

#include <algorithm>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

namespace charset {
namespace {

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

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

struct MediaType
{
    std::string type;    // lower case, e.g. "text"
    std::string subtype; // lower case, e.g. "html"
    std::optional<std::string> charset;
};

// Reads "type/subtype *( ; name=value )" where a value is a token or a quoted string.
MediaType ParseContentType(std::string_view value)
{
    MediaType m;
    const std::size_t semi = value.find(';');
    const std::string_view essence = Trim(value.substr(0, semi));
    if (const std::size_t slash = essence.find('/'); slash != std::string_view::npos) {
        m.type = Lower(Trim(essence.substr(0, slash)));
        m.subtype = Lower(Trim(essence.substr(slash + 1)));
    }
    std::size_t i = semi;
    while (i != std::string_view::npos && i < value.size()) {
        ++i; // past ';'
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
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size())
                    ++j;
                param += value[j];
            }
            i = value.find(';', j);
        } else {
            i = value.find(';', j);
            param = Trim(value.substr(j, i == std::string_view::npos ? i : i - j));
        }
        if (!m.charset && EqualsNoCase(name, "charset")) {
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

constexpr NameCodePage kCodePageOfName[] = {
#include "CharsetNames.inc"
};

// Code page -> the ICU converter that implements it. 936 is GBK (ICU's "GB2312" is strict
// EUC-CN and would lose the GBK extension). 20127 is decoded without ICU (see Decode).
struct CodePageConverter
{
    unsigned codePage;
    const char* converter;
};

constexpr CodePageConverter kConverterOfCodePage[] = {
#include "CharsetConverters.inc"
};

constexpr unsigned kUsAscii = 20127;
constexpr char16_t kReplacement = u'\uFFFD';

std::u16string ByteForByte(std::string_view bytes)
{
    std::u16string out(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), out.begin(),
                   [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
    return out;
}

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
    if (reason > UCNV_IRREGULAR)
        return; // reset, close, clone: nothing to write
    *err = U_ZERO_ERROR;
    const UChar replacement = kReplacement;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::u16string> DecodeWithIcu(std::string_view bytes, const char* converterName)
{
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converterName, &err));
    if (U_FAILURE(err) || !cnv)
        return std::nullopt;
    err = U_ZERO_ERROR;
    ucnv_setToUCallBack(cnv.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err))
        return std::nullopt;

    std::u16string out(bytes.size() + 16, u'\0');
    const char* source = bytes.data();
    const char* const sourceLimit = bytes.data() + bytes.size();
    std::size_t written = 0;
    for (;;) {
        UChar* target = out.data() + written;
        err = U_ZERO_ERROR;
        ucnv_toUnicode(cnv.get(), &target, out.data() + out.size(), &source, sourceLimit, nullptr,
                       true, &err);
        written = static_cast<std::size_t>(target - out.data());
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(err))
            return std::nullopt;
        break;
    }
    out.resize(written);
    return out;
}

// The http-equiv, content and charset attributes of one meta element.
struct MetaAttributes
{
    std::optional<std::string> httpEquiv, content, charset;
};

// A tiny HTML tokenizer, just enough to find the meta elements of the head. It reads the whole
// head, not just its first 1024 bytes as a browser's prescan does: the body is in memory already,
// and list pages often put long inline scripts and styles before their meta elements. It stops at
// </head> or <body> so that markup quoted further down the page cannot change the charset.
class HeadScanner
{
public:
    explicit HeadScanner(std::string_view page) : page_(page) {}

    // Calls onMeta for every meta element of the head, in document order.
    template <class F> void Scan(F&& onMeta)
    {
        while (pos_ < page_.size()) {
            const std::size_t lt = page_.find('<', pos_);
            if (lt == std::string_view::npos)
                return;
            pos_ = lt + 1;
            if (page_.substr(lt, 4) == "<!--") {
                SkipPast("-->", lt + 4);
                continue;
            }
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
                if (name == "head")
                    return;
                SkipPast(">", pos_);
                continue;
            }
            if (name == "body")
                return;
            MetaAttributes attrs;
            if (!ReadAttributes(attrs))
                return; // the page ends inside the tag: no tag at all
            if (name == "meta")
                onMeta(attrs);
            else if (name == "script" || name == "style" || name == "title" || name == "textarea")
                SkipRawText(name);
        }
    }

private:
    static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    void SkipPast(std::string_view marker, std::size_t from)
    {
        const std::size_t at = page_.find(marker, from);
        pos_ = at == std::string_view::npos ? page_.size() : at + marker.size();
    }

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
            while (pos_ < page_.size() && (IsSpace(page_[pos_]) || page_[pos_] == '/'))
                ++pos_;
            if (pos_ >= page_.size())
                return false;
            if (page_[pos_] == '>') {
                ++pos_;
                return true;
            }
            std::string name;
            do {
                name += AsciiLower(page_[pos_++]);
            } while (pos_ < page_.size() && !IsSpace(page_[pos_]) && page_[pos_] != '/' &&
                     page_[pos_] != '>' && page_[pos_] != '=');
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
                    const std::size_t close = page_.find(quote, p);
                    const std::size_t end = close == std::string_view::npos ? page_.size() : close;
                    value = page_.substr(p, end - p);
                    p = close == std::string_view::npos ? end : close + 1;
                } else {
                    const std::size_t start = p;
                    while (p < page_.size() && !IsSpace(page_[p]) && page_[p] != '>')
                        ++p;
                    value = page_.substr(start, p - start);
                }
                pos_ = p;
            }
            std::optional<std::string>* slot = name == "http-equiv" ? &attrs.httpEquiv
                                               : name == "content"  ? &attrs.content
                                               : name == "charset"  ? &attrs.charset
                                                                    : nullptr;
            if (slot && !*slot)
                *slot = std::move(value);
        }
        return false;
    }

    // Skips the text of a raw-text element up to and including its end tag.
    void SkipRawText(const std::string& name)
    {
        const std::string endTag = "</" + name;
        for (std::size_t at = page_.find("</", pos_); at != std::string_view::npos;
             at = page_.find("</", at + 2)) {
            if (EqualsNoCase(page_.substr(at, endTag.size()), endTag)) {
                SkipPast(">", at + endTag.size());
                return;
            }
        }
        pos_ = page_.size();
    }

    std::string_view page_;
    std::size_t pos_ = 0;
};

} // namespace

std::optional<std::string> FromContentType(std::string_view contentType)
{
    MediaType m = ParseContentType(contentType);
    if (m.charset)
        return m.charset;
    if (m.type != "text" || m.subtype.empty())
        return std::nullopt;
    const bool xml = m.subtype == "xml" || m.subtype == "xml-external-parsed-entity" ||
                     (m.subtype.size() > 4 && m.subtype.ends_with("+xml"));
    return std::string(xml ? "us-ascii" : "ISO-8859-1");
}

bool IsHtmlMediaType(std::string_view contentType)
{
    const MediaType m = ParseContentType(contentType);
    return (m.type == "text" && (m.subtype == "html" || m.subtype == "html-sandboxed")) ||
           (m.type == "application" && m.subtype == "xhtml+xml");
}

std::optional<std::string> FromMetaElements(std::string_view page,
                                            std::optional<std::string> current)
{
    HeadScanner(page).Scan([&current](const MetaAttributes& meta) {
        if (meta.httpEquiv && meta.content && EqualsNoCase(Trim(*meta.httpEquiv), "content-type"))
            if (auto declared = FromContentType(*meta.content))
                current = std::move(declared);
        if (meta.charset)
            if (const std::string_view name = Trim(*meta.charset); !name.empty())
                current = std::string(name);
    });
    return current;
}

std::optional<std::string> Choose(std::string_view body, std::string_view contentTypeHeader)
{
    std::optional<std::string> chosen = FromContentType(contentTypeHeader);
    if (IsHtmlMediaType(contentTypeHeader))
        chosen = FromMetaElements(body, std::move(chosen));
    return chosen;
}

std::optional<unsigned> CodePageOf(std::string_view charsetName)
{
    for (const NameCodePage& entry : kCodePageOfName)
        if (EqualsNoCase(entry.name, charsetName))
            return entry.codePage;
    return std::nullopt;
}

const char* ConverterNameOf(unsigned codePage)
{
    for (const CodePageConverter& entry : kConverterOfCodePage)
        if (entry.codePage == codePage)
            return entry.converter;
    return nullptr;
}

std::u16string Decode(std::string_view bytes, std::optional<unsigned> codePage)
{
    if (!codePage)
        return ByteForByte(bytes);
    if (*codePage == kUsAscii)
        return AsciiOnly(bytes);
    if (const char* converter = ConverterNameOf(*codePage))
        if (auto text = DecodeWithIcu(bytes, converter))
            return std::move(*text);
    return ByteForByte(bytes);
}

} // namespace charset

std::u16string DecodeBody(std::string_view bytes, std::string_view contentTypeHeader)
{
    const std::optional<std::string> name = charset::Choose(bytes, contentTypeHeader);
    return charset::Decode(bytes, name ? charset::CodePageOf(*name) : std::nullopt);
}
