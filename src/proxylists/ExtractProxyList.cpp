#include "ExtractProxyList.h"

#include "ListReplacements.h"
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

    // End cut: everything in front of the first end marker; no end marker, no list.
    const std::size_t end = Find(kept, kEndMarker);
    if (end == 0)
        return {};
    kept = Trim(kept.substr(0, end - 1));

    return listreplacements::Apply(kept);
}
