// The sources' entries as they join the lists: the lists' own line form, each protocol, host and
// port once per list (the built-in lines included), and a list's limit counted, not shown.
#include "SourceListMerge.h"

#include "ReadProxyList.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Located
{
    SourceEntry entry;
    std::u16string place;
};

Located Entry(ProxyProtocol protocol, std::string host, std::uint16_t port,
              std::u16string place = u"德国 HETZNER-AS", std::string user = {},
              std::string password = {})
{
    return {SourceEntry{protocol, std::move(host), port, std::move(user), std::move(password)},
            std::move(place)};
}

// The entries with their places as the network module hands them over: each text once.
SourceListMerge::Added Add(SourceListMerge& merge, const std::vector<Located>& located)
{
    std::vector<SourceEntry> entries;
    EntryPlaces places;
    for (const Located& one : located) {
        entries.push_back(one.entry);
        auto known = std::find(places.texts.begin(), places.texts.end(), one.place);
        if (known == places.texts.end())
            known = places.texts.insert(places.texts.end(), one.place);
        places.ofEntry.push_back(std::uint32_t(known - places.texts.begin()));
    }
    return merge.Add(entries, places);
}

TEST(SourceListMerge, NewEntriesBecomeListLinesOnceEachBesideTheBuiltInOnes)
{
    SourceListMerge merge;
    merge.AddExisting(ProxyProtocol::Http, u"\n192.0.2.1 8080 HTTP 北京\n192.0.2.2 3128 高匿 上海");
    const SourceListMerge::Added first =
        Add(merge, {
                       Entry(ProxyProtocol::Http, "192.0.2.1", 8080),   // a built-in line
                       Entry(ProxyProtocol::Socks5, "192.0.2.1", 8080), // another list
                       Entry(ProxyProtocol::Http, "192.0.2.3", 80, u"美国 DIGITALOCEAN-ASN", "u@x",
                             "p w"), // credentials
                       Entry(ProxyProtocol::Socks4, "2001:db8::1", 1080),
                       Entry(ProxyProtocol::Http, "proxy.example.net", 3128, u""), // not looked up
                   });
    EXPECT_EQ(first.added, 4u);
    EXPECT_EQ(first.duplicates, 1u);
    EXPECT_EQ(first.text[0], u"\nu%40x:p%20w@192.0.2.3 80 HTTP 美国 DIGITALOCEAN-ASN"
                             u"\nproxy.example.net 3128 HTTP 未知");
    EXPECT_EQ(first.text[1], u"\n[2001:db8::1] 1080 SOCKS4 德国 HETZNER-AS");
    EXPECT_EQ(first.text[2], u"\n192.0.2.1 8080 SOCKS5 德国 HETZNER-AS");

    // A later source repeating them adds nothing; credentials do not make another proxy.
    const SourceListMerge::Added again =
        Add(merge, {Entry(ProxyProtocol::Http, "192.0.2.3", 80),
                    Entry(ProxyProtocol::Http, "192.0.2.2", 3128)});
    EXPECT_EQ(again.added, 0u);
    EXPECT_EQ(again.duplicates, 2u);

    // The lines read back as the lists' own: address, port, type, location (blanks and all).
    const ProxyListReading reading = ReadProxyList(first.text[0] + first.text[1]);
    ASSERT_EQ(reading.entries.size(), 3u);
    EXPECT_EQ(reading.entries[1].host, "proxy.example.net");
    EXPECT_EQ(reading.entries[2].host, "2001:db8::1");
    EXPECT_EQ(reading.entries[0].location, u"美国 DIGITALOCEAN-ASN");
    EXPECT_EQ(reading.entries[2].location, u"德国 HETZNER-AS");
}

TEST(SourceListMerge, AListsLimitCountsTheRestWithoutShowingThem)
{
    SourceListMerge merge;
    merge.AddExisting(ProxyProtocol::Socks5, u"\n10.0.0.1 1080 SOCKS5 x");
    std::vector<Located> many;
    for (std::size_t i = 0; i < SourceListMerge::kMaxShownPerList + 5; ++i)
        many.push_back(Entry(ProxyProtocol::Socks5,
                             "10." + std::to_string(i >> 16) + "." +
                                 std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255),
                             1081, u"未知"));
    many.push_back(Entry(ProxyProtocol::Http, "10.0.0.1", 80, u"未知")); // another list has room
    const SourceListMerge::Added added = Add(merge, many);
    // SOCKS5 shows the built-in line and all but one of the limit; HTTP its one line.
    EXPECT_EQ(added.added, SourceListMerge::kMaxShownPerList - 1 + 1);
    EXPECT_EQ(added.notShown, 6u);
    EXPECT_EQ(added.text[0], u"\n10.0.0.1 80 HTTP 未知");
}

TEST(SourceListMerge, ASourceIsNamedByItsHostOrItsFileName)
{
    const struct
    {
        const char* location;
        std::u16string label;
    } cases[] = {
        {"https://raw.githubusercontent.com/a/b/master/http.txt", u"raw.githubusercontent.com"},
        {"http://user:secret@lists.example.org:8080/x?y=1", u"lists.example.org:8080"},
        {"https://api.example.com?request=x", u"api.example.com"},
        {"/home/me/代理 列表.txt", u"代理_列表.txt"},
        {"file:///srv/lists/socks.txt", u"socks.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SourceLabel(c.location), c.label) << c.location;
}

} // namespace
