// Turns a fetched proxy-list page into the plain list text shown in a tab.
#pragma once

#include <string>
#include <string_view>

// Keeps the page's first <article> element, drops the page's own CR LF line breaks and the list
// markup, puts each entry on one line ("address port type location", CR LF before each entry) and
// replaces the list site's brand text with the publisher's site name. Plain text substitution on
// UTF-16 code units: no parsing, no entity decoding. Never fails; an empty page gives an empty
// list.
std::u16string ExtractProxyList(std::u16string_view pageText);
