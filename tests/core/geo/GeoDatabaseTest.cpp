// Where a proxy is, from Debian's copy of the IPFire location database: well-known public
// addresses, addresses it does not place, and the flat index agreeing with libloc's own lookup.
#include "GeoDatabase.h"

#include "CountryNames.h"

extern "C" {
#include <libloc/as.h>
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>

namespace {

// One database for the suite: indexing it takes about a second.
GeoDatabase& Database()
{
    static GeoDatabase database;
    return database;
}

TEST(GeoDatabase, WellKnownAddressesAreNamedByCountryInChineseAndByTheirNetwork)
{
    ASSERT_TRUE(Database().Opened()) << GeoDatabase::kDefaultPath;
    const struct
    {
        const char* host;
        const char* country;
        const char* text;
    } cases[] = {
        {"8.8.8.8", "US", "美国 GOOGLE"},
        {"1.1.1.1", "AU", "澳大利亚 CLOUDFLARENET"},
        {"9.9.9.9", "CH", "瑞士 QUAD9-AS-1"},
        {"5.9.0.1", "DE", "德国 Hetzner Online GmbH"},
        {"168.95.1.1", "TW", "台湾 Chunghwa Telecom Co., Ltd."},
        {"193.0.14.129", "NL", "荷兰 Reseaux IP Europeens Network Coordination Centre (RIPE NCC)"},
        {"2001:4860:4860::8888", "US", "美国 GOOGLE"},
        // Private, loopback, documentation addresses and host names are nowhere.
        {"192.168.1.1", "", "未知"},
        {"10.0.0.1", "", "未知"},
        {"127.0.0.1", "", "未知"},
        {"192.0.2.10", "", "未知"},
        {"fd00::1", "", "未知"},
        {"proxy.example.net", "", "未知"},
    };
    // Without the index (as the check opens it, so that no result waits for indexing) the
    // same answers come from libloc's own lookup.
    GeoDatabase unindexed(GeoDatabase::kDefaultPath, GeoDatabase::Ipv4Index::None);
    for (const auto& c : cases) {
        EXPECT_EQ(Database().Lookup(c.host).countryCode, c.country) << c.host;
        EXPECT_EQ(Database().LocationText(c.host), c.text) << c.host;
        EXPECT_EQ(unindexed.Lookup(c.host).countryCode, c.country) << c.host;
        EXPECT_EQ(unindexed.LocationText(c.host), c.text) << c.host;
    }
    EXPECT_EQ(Database().Lookup("8.8.8.8").asn, 15169u);
}

TEST(GeoDatabase, TheIndexAgreesWithLibLocsOwnLookup)
{
    ASSERT_TRUE(Database().Opened());
    loc_ctx* context = nullptr;
    ASSERT_EQ(loc_new(&context), 0);
    FILE* file = std::fopen(GeoDatabase::kDefaultPath, "re");
    ASSERT_NE(file, nullptr);
    loc_database* direct = nullptr;
    ASSERT_EQ(loc_database_new(context, &direct, file), 0);
    std::fclose(file);

    std::mt19937 random(26);
    std::size_t placed = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t address = random();
        in_addr v4{htonl(address)};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v4, text, sizeof text);
        std::string country;
        std::uint32_t asn = 0;
        loc_network* network = nullptr;
        if (loc_database_lookup_from_string(direct, text, &network) == 0 && network != nullptr) {
            const char* code = loc_network_get_country_code(network);
            country = code != nullptr ? code : "";
            asn = loc_network_get_asn(network);
            loc_network_unref(network);
        }
        const GeoDatabase::Place place = Database().Lookup(text);
        EXPECT_EQ(place.countryCode, country) << text;
        EXPECT_EQ(place.asn, asn) << text;
        placed += country.empty() ? 0 : 1;
    }
    EXPECT_GT(placed, 10000u); // most of the space is allocated
    loc_database_unref(direct);
    loc_unref(context);
}

TEST(GeoDatabase, WithoutADatabaseEveryAddressIsUnknown)
{
    GeoDatabase missing("/nonexistent/location.db");
    EXPECT_FALSE(missing.Opened());
    EXPECT_EQ(missing.LocationText("8.8.8.8"), "未知");
    EXPECT_EQ(missing.Lookup("8.8.8.8").countryCode, "");
}

TEST(CountryNames, ChineseNamesComeFromIcuShortFormsFirst)
{
    const struct
    {
        const char* code;
        std::u16string name;
    } cases[] = {
        {"US", u"美国"}, {"DE", u"德国"}, {"JP", u"日本"},  {"CN", u"中国"},
        {"HK", u"香港"}, {"MO", u"澳门"}, {"GB", u"英国"},  {"RU", u"俄罗斯"},
        {"QQ", u"QQ"},   {"", u""},       {"TOOLONG", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChineseCountryName(c.code), c.name) << c.code;
}

} // namespace
