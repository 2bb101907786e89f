// Which way a client's target goes: direct (the gateway connects to it itself) or through the
// pool. The user's direct list decides first; a country rule then places the target's address
// with the offline location database, which for a host name means resolving it here first. Only
// a country rule makes the gateway resolve anything. No sockets: the resolving itself is the
// Router's (Router.h).
#pragma once

#include "DirectRules.h"
#include "Target.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class GeoDatabase;

class RouteTable
{
public:
    using Clock = std::chrono::steady_clock;
    // How long a resolved name's addresses and way are kept.
    static constexpr std::chrono::minutes kAnswerLifetime{5};
    // A name that did not resolve is asked again sooner: it may be a passing failure.
    static constexpr std::chrono::seconds kFailureLifetime{30};
    // The most names kept; past it the expired ones go, and if none has, the whole cache.
    static constexpr std::size_t kMaxNames = 4096;

    enum class Way
    {
        Direct,
        Pool,
        Resolve, // a country rule needs the name's address: Resolved() then tells
    };

    // The location database is opened only when a country rule first needs it; geoPath names
    // it (tests and benchmarks point elsewhere, the gateway takes libloc's own place).
    explicit RouteTable(std::string geoPath = {});
    ~RouteTable();
    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    // Replaces the rules; the names resolved so far are kept, their ways decided anew.
    void Configure(routing::DirectRules direct, std::vector<std::string> countryCodes);
    bool ResolvesNames() const { return !countries_.empty(); }

    Way Decide(const Target& target, Clock::time_point now = Clock::now());
    // The name's addresses as resolved (empty: it did not resolve), in the order to try them:
    // kept, and the way they give.
    Way Resolved(const std::string& name, std::vector<routing::IpAddress> addresses,
                 Clock::time_point now = Clock::now());
    // The addresses a Direct or Pool decision for this name rests on, while they are kept; null
    // for a name never resolved or expired.
    const std::vector<routing::IpAddress>* KnownAddresses(const std::string& name,
                                                          Clock::time_point now = Clock::now());

    // Names resolved since the start: the tray can tell that no name went to the resolver.
    std::uint64_t NamesResolved() const { return namesResolved_; }

private:
    struct Answer
    {
        Clock::time_point expires;
        std::vector<routing::IpAddress> addresses;
        bool direct = false;
    };

    bool InDirectCountry(const routing::IpAddress& address);
    bool DirectFor(const std::vector<routing::IpAddress>& addresses);
    void MakeRoom(Clock::time_point now);

    std::string geoPath_;
    std::unique_ptr<GeoDatabase> geo_;
    routing::DirectRules direct_;
    std::vector<std::string> countries_;
    std::unordered_map<std::string, Answer> names_; // lower case, no final dot
    std::uint64_t namesResolved_ = 0;
};
