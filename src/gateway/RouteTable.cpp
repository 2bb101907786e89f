#include "RouteTable.h"

#include "GeoDatabase.h"

#include <algorithm>

namespace {

std::string NameKey(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    std::string key(host);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return key;
}

} // namespace

RouteTable::RouteTable(std::string geoPath)
    : geoPath_(geoPath.empty() ? GeoDatabase::kDefaultPath : std::move(geoPath))
{}

RouteTable::~RouteTable() = default;

void RouteTable::Configure(routing::DirectRules direct, std::vector<std::string> countryCodes)
{
    direct_ = std::move(direct);
    countries_ = std::move(countryCodes);
    for (auto& [name, answer] : names_)
        answer.direct = DirectFor(answer.addresses);
}

bool RouteTable::InDirectCountry(const routing::IpAddress& address)
{
    if (countries_.empty())
        return false;
    if (!geo_) {
        // libloc's own lookup: opens at once and takes microseconds, where the IPv4 index would
        // hold the first connection for a second; every answer is kept anyway.
        geo_ = std::make_unique<GeoDatabase>(geoPath_, GeoDatabase::Ipv4Index::None);
    }
    const std::string country = geo_->Lookup(address.Text()).countryCode;
    return !country.empty() &&
           std::find(countries_.begin(), countries_.end(), country) != countries_.end();
}

// The first address is the one a connection tries first: it decides.
bool RouteTable::DirectFor(const std::vector<routing::IpAddress>& addresses)
{
    if (addresses.empty())
        return false;
    return direct_.MatchesAddress(addresses.front()) || InDirectCountry(addresses.front());
}

RouteTable::Way RouteTable::Decide(const Target& target, Clock::time_point now)
{
    // The host is read as an address once: the ranges and the countries take the same one.
    if (const auto address = routing::IpAddress::Parse(target.host)) {
        // An address is looked up each time: no resolver, a few microseconds.
        return direct_.MatchesAddress(*address) || InDirectCountry(*address) ? Way::Direct
                                                                             : Way::Pool;
    }
    if (direct_.MatchesName(target.host))
        return Way::Direct;
    if (countries_.empty())
        return Way::Pool;
    const auto found = names_.find(NameKey(target.host));
    if (found == names_.end() || found->second.expires <= now)
        return Way::Resolve;
    return found->second.direct ? Way::Direct : Way::Pool;
}

RouteTable::Way RouteTable::Resolved(const std::string& name,
                                     std::vector<routing::IpAddress> addresses,
                                     Clock::time_point now)
{
    ++namesResolved_;
    MakeRoom(now);
    Answer& answer = names_[NameKey(name)];
    answer.expires = now + (addresses.empty() ? Clock::duration(kFailureLifetime)
                                              : Clock::duration(kAnswerLifetime));
    answer.direct = DirectFor(addresses);
    answer.addresses = std::move(addresses);
    return answer.direct ? Way::Direct : Way::Pool;
}

const std::vector<routing::IpAddress>* RouteTable::KnownAddresses(const std::string& name,
                                                                  Clock::time_point now)
{
    const auto found = names_.find(NameKey(name));
    if (found == names_.end() || found->second.expires <= now || found->second.addresses.empty())
        return nullptr;
    return &found->second.addresses;
}

void RouteTable::MakeRoom(Clock::time_point now)
{
    if (names_.size() < kMaxNames)
        return;
    std::erase_if(names_, [now](const auto& entry) { return entry.second.expires <= now; });
    if (names_.size() >= kMaxNames)
        names_.clear();
}
