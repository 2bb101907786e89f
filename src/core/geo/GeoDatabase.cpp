/*
 * Turns an address into a country and an AS name by one of two paths. With the index, the
 * constructor walks the IPv4 networks once and gives each distinct pair of country and AS number a
 * small value; a lookup then finds the value in ipv4_ and the pair in keys_. Without the index,
 * and for IPv6, libloc is asked each time. The keys hold no AS names, so these are read from the
 * open database when a place or a new text needs them. Finished texts of indexed addresses are
 * kept per value.
 */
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
#include <cstring>
#include <malloc.h>
#include <sys/socket.h>
#include <unicode/ustring.h>
#include <unordered_map>

namespace {

constexpr std::size_t kMaxAsNameUnits = 64; // a line's location stays readable

std::uint32_t Ipv4Of(const in6_addr& mapped)
{
    return (std::uint32_t{mapped.s6_addr[12]} << 24) | (std::uint32_t{mapped.s6_addr[13]} << 16) |
           (std::uint32_t{mapped.s6_addr[14]} << 8) | std::uint32_t{mapped.s6_addr[15]};
}

// The tests run left to right, so a shorter string stops at its '\0' and is not read past its end.
// CountryName relies on this A to Z range.
bool IsCountryCode(const char* code)
{
    return code != nullptr && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' &&
           code[1] <= 'Z' && code[2] == '\0';
}

// The database's UTF-8 as one field of a list line: control characters become blanks, blanks
// at the ends go, and the name is cut to a readable length.
std::u16string FieldText(const std::string& utf8)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so the text fits.
    std::u16string text(utf8.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    text.resize(static_cast<std::size_t>(length));
    for (char16_t& c : text) {
        if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029)
            c = u' ';
    }
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string::npos)
        return {};
    text = text.substr(first, text.find_last_not_of(u' ') - first + 1);
    if (text.size() > kMaxAsNameUnits)
        text.resize(kMaxAsNameUnits);
    return text;
}

std::string Utf8Of(const std::u16string& text)
{
    // A UTF-16 unit takes at most three bytes; a surrogate pair takes four for its two units.
    std::string utf8(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(utf8.data(), static_cast<int32_t>(utf8.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    utf8.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return utf8;
}

loc_database* OpenDatabase(loc_ctx* context, const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return nullptr;
    loc_database* database = nullptr;
    if (loc_database_new(context, &database, file) != 0)
        database = nullptr;
    std::fclose(file); // the database keeps its own mapping
    return database;
}

} // namespace

GeoDatabase::GeoDatabase(const std::string& path, Ipv4Index index) : path_(path)
{
    if (loc_new(&context_) != 0) {
        context_ = nullptr;
        return;
    }
    loc_set_log_priority(context_, 0); // a missing database is reported as 未知, not on stderr
    database_ = OpenDatabase(context_, path);
    if (database_ == nullptr)
        return;
    createdAt_ = loc_database_created_at(database_);
    if (index == Ipv4Index::None)
        return;
    // The walk needs the open database, so the mapping is replaced only after it.
    IndexIpv4();
    indexed_ = true;
    // The walk touched every page of the mapping; a fresh one holds only what lookups touch.
    DropReadPages();
    malloc_trim(0); // the walk's garbage goes back to the system
}

void GeoDatabase::DropReadPages()
{
    if (database_ == nullptr)
        return;
    // If opening again fails, database_ stays null: indexed IPv4 addresses keep their country, but
    // AS names come back empty and other lookups find nothing.
    loc_database_unref(database_);
    database_ = OpenDatabase(context_, path_);
}

const std::u16string& GeoDatabase::CountryName(const char* code)
{
    // One slot for each pair of capital letters: "DE" is 3 * 26 + 4 = 82. Any other character
    // could index outside the array.
    std::u16string& name =
        countryNames_[static_cast<std::size_t>((code[0] - 'A') * 26 + (code[1] - 'A'))];
    if (name.empty())
        name = ChineseCountryName(std::string_view(code, 2));
    return name;
}

GeoDatabase::~GeoDatabase()
{
    // The database goes before the context it was opened with.
    if (database_ != nullptr)
        loc_database_unref(database_);
    if (context_ != nullptr)
        loc_unref(context_);
}

void GeoDatabase::IndexIpv4()
{
    loc_database_enumerator* networks = nullptr;
    if (loc_database_enumerator_new(&networks, database_, LOC_DB_ENUMERATE_NETWORKS, 0) != 0)
        return;
    loc_database_enumerator_set_family(networks, AF_INET);
    Ipv4RangeIndex::Builder builder;
    std::unordered_map<std::uint64_t, std::uint32_t> valueOfKey;
    loc_network* network = nullptr;
    while (loc_database_enumerator_next_network(networks, &network) == 0 && network != nullptr) {
        const in6_addr* first = loc_network_get_first_address(network);
        const in6_addr* last = loc_network_get_last_address(network);
        const Key key = KeyOfNetwork(network);
        std::uint32_t value = Ipv4RangeIndex::kNone;
        // A network with neither country nor AS keeps kNone but is still added below, so it masks
        // its part of a known network around it.
        if (key.country[0] != 0 || key.asn != 0) {
            // The letters sit above the 32 bits of the AS number: "DE" with AS 1 packs to
            // 0x444500000001.
            const std::uint64_t packed =
                (std::uint64_t{static_cast<unsigned char>(key.country[0])} << 40) |
                (std::uint64_t{static_cast<unsigned char>(key.country[1])} << 32) | key.asn;
            // Values count from 1, so the key of a value is keys_[value - 1]. The size is read
            // before push_back: the first key gets 1, the second 2, and a repeated pair gets its
            // earlier value.
            const auto [found, added] =
                valueOfKey.try_emplace(packed, static_cast<std::uint32_t>(keys_.size() + 1));
            if (added)
                keys_.push_back(key);
            value = found->second;
        }
        // Each Add closes the open networks that end before its first address, so the builder
        // needs ascending starts, with an enclosing network ahead of those inside it.
        if (first != nullptr && last != nullptr)
            builder.Add(Ipv4Of(*first), Ipv4Of(*last), value);
        loc_network_unref(network);
        network = nullptr;
    }
    loc_database_enumerator_unref(networks);
    ipv4_ = builder.Finish();
    keys_.shrink_to_fit();
    // Indexed by the value itself, which runs up to keys_.size(), hence the extra slot.
    textOffsets_.assign(keys_.size() + 1, 0);
}

GeoDatabase::Key GeoDatabase::KeyOfNetwork(loc_network* network)
{
    Key key{{0, 0}, loc_network_get_asn(network)};
    const char* code = loc_network_get_country_code(network);
    // Any code other than two capitals leaves both bytes 0, and the AS number still counts.
    if (IsCountryCode(code)) {
        key.country[0] = code[0];
        key.country[1] = code[1];
    }
    return key;
}

std::optional<GeoDatabase::Key> GeoDatabase::KeyOf(std::string_view host)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if (indexed_) {
            const std::uint32_t value = ipv4_.Find(ntohl(v4.s_addr));
            if (value == Ipv4RangeIndex::kNone)
                return std::nullopt;
            return keys_[value - 1];
        }
        // libloc keeps IPv4 networks as IPv4-mapped IPv6 ones (::ffff:a.b.c.d).
        v6.s6_addr[10] = 0xff;
        v6.s6_addr[11] = 0xff;
        std::memcpy(&v6.s6_addr[12], &v4.s_addr, 4);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return std::nullopt;
    }
    loc_network* network = nullptr;
    if (database_ == nullptr || loc_database_lookup(database_, &v6, &network) != 0 ||
        network == nullptr)
        return std::nullopt;
    const Key key = KeyOfNetwork(network);
    loc_network_unref(network);
    // A network found without country and AS counts as not found, as it does in the index.
    if (key.country[0] == 0 && key.asn == 0)
        return std::nullopt;
    return key;
}

std::string GeoDatabase::AsName(std::uint32_t asn)
{
    std::string name;
    loc_as* as = nullptr;
    if (database_ != nullptr && asn != 0 && loc_database_get_as(database_, &as, asn) == 0 &&
        as != nullptr) {
        // The name is copied before the AS object that holds it is released.
        if (const char* text = loc_as_get_name(as))
            name = text;
        loc_as_unref(as);
    }
    return name;
}

GeoDatabase::Place GeoDatabase::Lookup(std::string_view host)
{
    Place place;
    const std::optional<Key> key = KeyOf(host);
    if (!key)
        return place;
    if (key->country[0] != 0)
        place.countryCode.assign(key->country, 2);
    place.asn = key->asn;
    place.asName = AsName(key->asn);
    return place;
}

std::string GeoDatabase::TextOf(const Key& key)
{
    // Stays in place when only the AS is known, so the AS name then follows 未知.
    std::u16string text = u"未知";
    if (key.country[0] != 0)
        text = CountryName(key.country);
    const std::u16string asName = FieldText(AsName(key.asn));
    if (!asName.empty())
        text += u' ' + asName;
    return Utf8Of(text);
}

std::string_view GeoDatabase::LocationText(std::string_view host)
{
    const std::string text(host);
    in_addr v4{};
    // Each value's text is built once and shared by all addresses with the same country and AS.
    if (indexed_ && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const std::uint32_t value = ipv4_.Find(ntohl(v4.s_addr));
        if (value == Ipv4RangeIndex::kNone)
            return "未知";
        std::uint32_t& offset = textOffsets_[value];
        if (offset == 0) {
            // Taken before the text is appended: a first text of 6 bytes starts at 0 and is stored
            // as 1; its '\0' is byte 6, so the next starts at 7 and is stored as 8.
            offset = static_cast<std::uint32_t>(texts_.size() + 1);
            texts_ += TextOf(keys_[value - 1]);
            texts_ += '\0';
        }
        // The view ends at the text's '\0'. A later call may append to texts_ and move its buffer.
        return std::string_view(texts_.data() + offset - 1);
    }
    const std::optional<Key> key = KeyOf(host);
    // Takes IPv6, host names and, without the index, IPv4; the text is built anew on each call.
    scratch_ = key ? TextOf(*key) : "未知";
    return scratch_;
}
