// Turns the bytes of an HTTP response body into UTF-16 text by the charset that the response or
// the page's head declares. No Qt here; ICU does the conversions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace charset {

// The charset a Content-Type value declares: its charset parameter when it has a non-empty one;
// else for a text/* type "ISO-8859-1", or "us-ascii" when the subtype is xml,
// xml-external-parsed-entity or ends in +xml; else (other types, empty or unreadable value)
// nothing.
std::optional<std::string> FromContentType(std::string_view contentType);

// True for the HTML media types whose page head may declare a charset: text/html,
// text/html-sandboxed and application/xhtml+xml.
bool IsHtmlMediaType(std::string_view contentType);

// Applies the meta elements of the page's head, in order, to `current`: an http-equiv
// Content-Type is read like the header (FromContentType; declaring nothing leaves the charset as
// it was), a charset attribute sets the charset outright. The head is the part of the page before
// the first </head> or <body> tag (the whole page when neither appears); the text of comments
// and of script, style, title and textarea elements is not searched.
std::optional<std::string> FromMetaElements(std::string_view page,
                                            std::optional<std::string> current);

// The charset of a response: the Content-Type header, then for HTML media types the meta
// elements of the page's head. An empty header means the response had none.
std::optional<std::string> Choose(std::string_view body, std::string_view contentTypeHeader);

// The Windows code page of a charset name, looked up without regard to case among the names and
// aliases of the IANA character-set registry; nothing for an unknown name or one without a code
// page.
std::optional<unsigned> CodePageOf(std::string_view charsetName);

// Decodes bytes in a Windows code page. Without a code page, or when no converter exists for it,
// each byte becomes the character of the same number (U+0000..U+00FF). For 20127 (us-ascii)
// every byte from 0x80 becomes U+FFFD; other code pages put U+FFFD in place of what they cannot
// map. Never fails.
std::u16string Decode(std::string_view bytes, std::optional<unsigned> codePage);

// The ICU converter that stands for a code page here, or nullptr when there is none.
const char* ConverterNameOf(unsigned codePage);

} // namespace charset

// The page text of a response body: charset chosen by charset::Choose, name turned into a code
// page, bytes decoded with it. Never fails.
std::u16string DecodeBody(std::string_view bytes, std::string_view contentTypeHeader);
