#include "ExtractProxyList.h"

#include "ListReplacements.h"
#include "OnePassCleanup.h"
#include "TextPrimitives.h"

using textprimitives::Find;
using textprimitives::Trim;

namespace {

constexpr std::u16string_view kStartMarker = u"<article>";
constexpr std::u16string_view kEndMarker = u"</article>";

} // namespace

std::u16string ExtractProxyList(std::u16string_view pageText)
{
    // Start cut: from the first start marker on, or the whole page when there is none.
    std::u16string_view kept = pageText;
    if (const std::size_t start = Find(kept, kStartMarker); start != 0)
        kept.remove_prefix(start - 1);
    kept = Trim(kept);

    // The end cut, the second trim and the replacements in one pass where it applies.
    if (std::optional<std::u16string> list = onepasscleanup::ReplaceInFrontOfEndMarker(kept))
        return std::move(*list);

    // End cut: everything in front of the first end marker; no end marker, no list.
    const std::size_t end = Find(kept, kEndMarker);
    if (end == 0)
        return {};
    return listreplacements::InOrder(Trim(kept.substr(0, end - 1)));
}
