// Where a proxy is, from the offline location database of the IPFire location project (libloc):
// the country and the network's owner (its AS name) of an address, without asking anyone.
// Used in the network module while it reads the list sources and checks proxies, and in the
// gateway for the targets of a country rule. Not thread-safe: one reader.
#pragma once

#include "Ipv4RangeIndex.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct loc_ctx;
struct loc_database;
struct loc_network;

class GeoDatabase
{
public:
    // Where `location update` keeps the database, and where Debian's libloc-database points.
    static constexpr const char* kDefaultPath = "/var/lib/location/database.db";

    enum class Ipv4Index
    {
        Built, // a flat index of the IPv4 networks: about a second to build, then < 1 us a lookup
        None,  // libloc's own lookup: opens at once, a few microseconds a lookup
    };

    // Opens the database, by default indexing its IPv4 networks. A database that is missing or
    // does not read leaves every address unknown.
    explicit GeoDatabase(const std::string& path = kDefaultPath,
                         Ipv4Index index = Ipv4Index::Built);
    ~GeoDatabase();
    GeoDatabase(const GeoDatabase&) = delete;
    GeoDatabase& operator=(const GeoDatabase&) = delete;

    bool Opened() const { return database_ != nullptr; }
    std::time_t CreatedAt() const { return createdAt_; }

    struct Place
    {
        std::string countryCode; // ISO 3166 alpha-2, "" when unknown
        std::uint32_t asn = 0;   // 0 when unknown
        std::string asName;      // as the database names the AS, "" when unknown
    };
    // An address (IPv4 dotted or IPv6 text); a host name or an address the database does not
    // know gives an empty place.
    Place Lookup(std::string_view host);

    // The location column's text in UTF-8: "美国 DIGITALOCEAN-ASN", "德国" without an AS name,
    // "未知" when the database knows neither. Valid until the next call.
    std::string_view LocationText(std::string_view host);

    // Maps the database anew, so that the pages lookups read (the AS names) leave the process's
    // resident memory; the texts found so far stay. For after a batch of lookups.
    void DropReadPages();

private:
    struct Key
    {
        char country[2]; // both 0 when unknown
        std::uint32_t asn;
    };
    static Key KeyOfNetwork(loc_network* network);
    std::optional<Key> KeyOf(std::string_view host);
    std::string AsName(std::uint32_t asn);
    std::string TextOf(const Key& key);
    const std::u16string& CountryName(const char* code);
    void IndexIpv4();

    std::string path_;
    loc_ctx* context_ = nullptr;
    loc_database* database_ = nullptr;
    std::time_t createdAt_ = 0;
    bool indexed_ = false; // ipv4_ holds the IPv4 networks
    Ipv4RangeIndex ipv4_;
    std::vector<Key> keys_; // an IPv4 range's value - 1 -> its country and AS
    // The text of each value once asked for: its offset + 1 in texts_ (0: not yet), each text
    // ending in '\0'. Far fewer texts are asked for than there are networks.
    std::vector<std::uint32_t> textOffsets_;
    std::string texts_;
    std::string scratch_;                              // the last IPv6 address's text
    std::array<std::u16string, 26 * 26> countryNames_; // by code, once asked for
};
