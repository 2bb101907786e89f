#include "SourceListMerge.h"

#include "ReadProxyList.h"

namespace {

std::u16string Widen(std::string_view text)
{
    // Hosts, ports and percent-encoded credentials are ASCII.
    return std::u16string(text.begin(), text.end());
}

// The address column: "[user[:password]@]host", an IPv6 host in brackets, credentials
// percent-encoded as in the entry's URL, so that the line keeps its four fields.
std::string AddressOf(const SourceEntry& entry)
{
    std::string url = SourceEntryUrl(entry);
    url.erase(0, url.find("://") + 3);
    url.erase(url.rfind(':'));
    return url;
}

} // namespace

void SourceListMerge::AddExisting(ProxyProtocol list, std::u16string_view listText)
{
    for (const ProxyEntry& existing : ReadProxyList(listText).entries) {
        SourceEntry entry;
        entry.protocol = list;
        entry.host = existing.host;
        entry.port = existing.port;
        if (seen_.insert(SourceEntryKey(entry)).second)
            ++shown_[static_cast<std::size_t>(list)];
    }
}

SourceListMerge::Added SourceListMerge::Add(const std::vector<SourceEntry>& entries,
                                            const EntryPlaces& places)
{
    Added added;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const SourceEntry& entry = entries[index];
        if (!seen_.insert(SourceEntryKey(entry)).second) {
            ++added.duplicates;
            continue;
        }
        const auto list = static_cast<std::size_t>(entry.protocol);
        if (shown_[list] >= kMaxShownPerList) {
            ++added.notShown;
            continue;
        }
        ++shown_[list];
        ++added.added;
        std::u16string& text = added.text[list];
        text += u'\n';
        text += Widen(AddressOf(entry));
        text += u' ';
        text += Widen(std::to_string(entry.port));
        text += u' ';
        text += TypeText(entry.protocol);
        text += u' ';
        const std::u16string_view place = places.Of(index);
        text += place.empty() ? std::u16string_view(u"未知") : place;
    }
    return added;
}

std::u16string SourceLabel(std::string_view location)
{
    std::string_view rest = location;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        const std::string_view kind = rest.substr(0, scheme);
        rest.remove_prefix(scheme + 3);
        if (kind == "http" || kind == "https") {
            rest = rest.substr(0, rest.find_first_of("/?#"));
            rest = rest.substr(rest.find('@') + 1); // never the credentials
            return Widen(rest);
        }
    }
    rest = rest.substr(rest.rfind('/') + 1);
    // A file name is the user's own text: UTF-8, and kept as one field.
    std::u16string label;
    for (std::size_t i = 0; i < rest.size();) {
        char32_t c = static_cast<unsigned char>(rest[i]);
        std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + length > rest.size())
            length = 1;
        if (length > 1) {
            c &= 0x3F >> (length - 1);
            for (std::size_t k = 1; k < length; ++k)
                c = (c << 6) | (static_cast<unsigned char>(rest[i + k]) & 0x3F);
        }
        i += length;
        if (c == u' ' || c == u'\t' || c < 0x20)
            c = u'_';
        if (c >= 0x10000) {
            c -= 0x10000;
            label += static_cast<char16_t>(0xD800 + (c >> 10));
            label += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            label += static_cast<char16_t>(c);
        }
    }
    return label;
}
