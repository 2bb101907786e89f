// quillbox.conf: the settings the user may change, typed, on top of the INI file as the user
// edits it. A value that cannot be used falls back to that key's default with a warning; it
// never stops the program and never makes it rewrite what the user wrote.
#pragma once

#include "DirectRules.h"
#include "GatewaySelection.h"
#include "IniDocument.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

// Passed to the gateway as its number: the values stay as they are.
enum class GatewayStrategy
{
    Fastest, // always the proxy that answered fastest
    Rotate,  // each new connection through the next working proxy
    // Each site (its registered domain, or its address) through one upstream while that one stays
    // in the pool; chosen by consistent hashing, so an upstream leaving moves only its own sites.
    PerSite,
};

// The most [check] parallel takes: past it the kernel's and the router's tables, not the proxies,
// would decide.
inline constexpr int kMaxParallel = 8192;

// What the [gateway] keys of the pool take, both ends included; 检测设置's fields offer the same.
struct IntRange
{
    int low;
    int high;
};
inline constexpr IntRange kKeepRange{1, 1000};
inline constexpr IntRange kRefreshMinutesRange{1, 1440};
inline constexpr IntRange kRefillParallelRange{1, kMaxParallel};
inline constexpr IntRange kHealthSecondsRange{5, 3600};
inline constexpr IntRange kGiveUpMinutesRange{1, 1440};

struct CheckSettings
{
    std::string url;        // [check] url: what each proxy is asked to fetch
    std::string expect;     // [check] expect: text the answer has to hold
    int connectTimeout = 5; // seconds
    int timeout = 10;       // seconds, in all
    // Proxies tried at once. Most entries of public lists are dead hosts, each holding its slot
    // for the whole connect time-out, so the slots set the time of a check. 1,024 is the most at
    // which libcurl 7.88 (Debian 12) keeps its cost per transfer flat: measured by
    // bench_check_scale, 20,000 such entries take 89 s at 1,024 (1.14x the floor) and all are
    // found, while at 2,048 and 4,096 libcurl's own work per event grows with the transfers in
    // flight and the check ends no sooner. Each slot costs a socket here and a NAT entry on the
    // user's router.
    int parallel = 4096;
    bool https = true; // also try an https:// address through each proxy
    std::string httpsUrl;
    bool detectType = true; // find out what kind of proxy it really is
    bool judge = true;      // ask a judge how much of the user each working proxy gives away
    std::string judgeUrl;   // the judge: a plain-HTTP page echoing headers and origin
    bool operator==(const CheckSettings&) const = default;
};

// [gateway] direct_countries: the countries whose sites the gateway reaches itself. Empty: the
// gateway resolves no name and every target that no direct entry names goes through the pool.
struct DirectCountries
{
    bool own = false;               // "own": the user's own country, as the judge last saw it
    std::vector<std::string> codes; // upper case, each once
    bool Empty() const { return !own && codes.empty(); }
    bool operator==(const DirectCountries&) const = default;
};

// Reads the key's text ("", "own", "CN,HK", "own,HK"); the reason it does not read, else empty.
std::string ReadDirectCountries(std::string_view text, DirectCountries& countries);
// As the file has it.
std::string DirectCountriesText(const DirectCountries& countries);
// The codes the gateway goes direct for: the listed ones, and ownCountry when own is asked and
// known ("" while no check has asked the judge).
std::vector<std::string> DirectCountryCodes(const DirectCountries& countries,
                                            const std::string& ownCountry);

struct GatewaySettings
{
    int port = 0;
    GatewayStrategy strategy = GatewayStrategy::Fastest;
    // Which working proxies join the pool.
    GatewayAnonymity anonymity = GatewayAnonymity::Anonymous;
    CountryFilter countries;
    // What goes direct, never through an upstream.
    routing::DirectRules direct = routing::DirectRules::Parse(routing::kDefaultDirectText);
    DirectCountries directCountries;
    // While the gateway runs, the pool is kept at this many upstreams that anonymity and countries
    // let in.
    int keep = 20;
    // Minutes: the list sources are fetched again at least this often.
    int refreshMinutes = 30;
    // Slots of the background check that refills the pool: each a socket and a NAT entry, as in
    // [check] parallel, but beside whatever else the user does, so far fewer.
    int refillParallel = 256;
    // Seconds: each upstream of the pool is probed this often, one small request through it.
    int healthSeconds = 60;
    // Minutes: an upstream failing this long leaves the pool for good; until then it only rests.
    int giveUpMinutes = 60;
    bool operator==(const GatewaySettings&) const = default;
};

struct Settings
{
    CheckSettings check;
    GatewaySettings gateway;
    bool operator==(const Settings&) const = default;
};

// The check address and its text as the build gave them; empty means not given.
struct BuildDefaults
{
    std::string_view checkUrl;
    std::string_view checkExpect;
};
BuildDefaults BuiltInDefaults();

// Used when the build gives no check address and text: a small plain-text page that many
// systems fetch to detect a captive portal, so it is up and answers the same everywhere.
inline constexpr std::string_view FallbackCheckUrl =
    "http://www.msftconnecttest.com/connecttest.txt";
inline constexpr std::string_view FallbackCheckExpect = "Microsoft Connect Test";
// For the HTTPS check when the check address is plain http://: a small page on a domain reserved
// for examples (RFC 2606), kept up by IANA and not going to change.
inline constexpr std::string_view FallbackHttpsCheckUrl = "https://www.example.com/";
// The judge: httpbin's echo of the request, as JSON with the headers it got and "origin", the
// address the request came from. Public, free and long-lived; any page that echoes the same (or
// "REMOTE_ADDR = ..." lines) serves too.
inline constexpr std::string_view DefaultJudgeUrl = "http://httpbin.org/get";
// Not a port other proxy tools listen on by default (Clash 7890/7891/9090, v2rayN 10808-10810,
// Shadowsocks 1080, Privoxy 8118, Tor 9050/9150), so both can run side by side; below Linux's
// ephemeral range (32768-60999), so no outgoing connection happens to hold it.
inline constexpr int DefaultGatewayPort = 18964;

Settings DefaultSettings(const BuildDefaults& build = BuiltInDefaults());

struct SettingWarning
{
    std::string group;
    std::string key;
    std::string reason;       // e.g. "超出范围 1–60：99"
    std::string defaultValue; // what is used instead, as written in the file
    // The rest of the value is used: only what reason names was left out ([gateway] direct).
    bool skipped = false;
    // "[check] timeout：超出范围 1–60：99，改用默认值 10";
    // "[gateway] direct：无法识别的条目 a..b，已跳过".
    std::string Text() const;
};

class SettingsFile
{
public:
    explicit SettingsFile(const BuildDefaults& build = BuiltInDefaults());

    void LoadBytes(std::string_view bytes);
    // No file is no error: every key has its default. On a read error the defaults apply too,
    // and `error` says why.
    [[nodiscard]] bool Load(const std::filesystem::path& path, std::string& error);

    const Settings& Values() const { return values_; }
    const std::vector<SettingWarning>& Warnings() const { return warnings_; }

    // Takes over the caller's settings: each key whose value differs from Values() is written
    // to the document and remembered for Save. The keys left alone stay as the user wrote them.
    void Change(const Settings& wanted);

    std::string ToBytes() const { return document_.ToBytes(); }
    // Reads the file again (the user may have edited it meanwhile), puts only the changed keys
    // into it, and writes it; with no change it writes nothing.
    [[nodiscard]] bool Save(const std::filesystem::path& path, std::string& error);

private:
    void Evaluate();

    BuildDefaults build_;
    IniDocument document_;
    Settings values_;
    std::vector<SettingWarning> warnings_;
    std::vector<std::pair<std::string, std::string>> changed_; // group, key: in order of change
};

// quillbox.conf as it is now ($XDG_CONFIG_HOME/quillbox): a missing file or key gives the
// defaults; error says why when the file could not be read.
Settings CurrentSettings(std::string& error, const BuildDefaults& build = BuiltInDefaults());

} // namespace userconfig
