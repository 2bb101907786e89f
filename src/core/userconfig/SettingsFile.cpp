/*
 * Turns the settings file into a Settings value and writes changes back without disturbing the
 * rest of the text. The Keys table drives both directions: Evaluate starts from the build's
 * defaults and runs each key's read over document_, collecting warnings, while Change compares the
 * write texts and puts the differing ones into document_. changed_ remembers which keys were
 * altered, so Save can read the file again and apply just those to its current content. values_
 * and warnings_ are derived from document_ and build_, so whatever replaces or edits document_ has
 * to call Evaluate afterwards.
 */
#include "SettingsFile.h"

#include "AtomicFile.h"
#include "ConfigPaths.h"
#include "Locations.h"
#include "TextLines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace userconfig {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return lower;
}

bool IsHttps(std::string_view url)
{
    return Lower(url.substr(0, 8)) == "https://";
}

std::string HttpsDefaultFor(std::string_view url)
{
    return std::string(IsHttps(url) ? url : FallbackHttpsCheckUrl);
}

// Takes a whole decimal number from low to high, both included. out is written only on success. A
// leading '+' or a blank counts as no integer, because from_chars accepts neither.
std::string ReadInt(std::string_view text, int low, int high, int& out)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An overflowing number is let through here so that it is reported as out of range: from_chars
    // still moves end past all its digits. "99999999999" is out of range, "99999999999x" is no
    // integer.
    if (text.empty() || end != text.data() + text.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return "不是整数：" + std::string(text);
    if (ec == std::errc::result_out_of_range || value < low || value > high)
        return "超出范围 " + std::to_string(low) + "–" + std::to_string(high) + "：" +
               std::string(text);
    out = value;
    return {};
}

std::string ReadInt(std::string_view text, IntRange range, int& out)
{
    return ReadInt(text, range.low, range.high, out);
}

std::string ReadBool(std::string_view text, bool& out)
{
    const std::string lower = Lower(text);
    for (std::string_view yes : {"true", "1", "yes", "on"}) {
        if (lower == yes) {
            out = true;
            return {};
        }
    }
    for (std::string_view no : {"false", "0", "no", "off"}) {
        if (lower == no) {
            out = false;
            return {};
        }
    }
    return "不是开关值：" + std::string(text) + "（可用 true/false、yes/no、on/off、1/0）";
}

// Stores the address only when WebAddressProblem has nothing against it; on a reason, out keeps
// its old value.
std::string ReadUrl(std::string_view text, std::string& out)
{
    if (std::string why = WebAddressProblem(text); !why.empty())
        return "网址无效：" + why;
    out = text;
    return {};
}

std::string WriteBool(bool value)
{
    return value ? "true" : "false";
}

// The spellings used in the file, for reading and writing alike. A new strategy needs a row here,
// or StrategyName gives an empty text for it and reading refuses its name.
constexpr std::pair<GatewayStrategy, std::string_view> kStrategyNames[] = {
    {GatewayStrategy::Fastest, "fastest"},
    {GatewayStrategy::Rotate, "rotate"},
    {GatewayStrategy::PerSite, "per-site"},
};

std::string_view StrategyName(GatewayStrategy strategy)
{
    for (const auto& [value, name] : kStrategyNames)
        if (value == strategy)
            return name;
    return {};
}

constexpr std::pair<GatewayAnonymity, std::string_view> kAnonymityNames[] = {
    {GatewayAnonymity::Anonymous, "anonymous"},
    {GatewayAnonymity::Elite, "elite"},
    {GatewayAnonymity::Any, "any"},
};

// One key of the file: how its text becomes a value (or why it cannot) and how the value is
// written back. Read in this order: https_url's default follows url.
struct Key
{
    std::string_view group;
    std::string_view key;
    // Plain function pointers, so the lambdas in the table cannot capture anything; they reach the
    // settings through the parameter alone.
    std::string (*read)(std::string_view text, Settings& settings);
    std::string (*write)(const Settings& settings);
    // A reason from read leaves the value read in place: only the entries it names are skipped.
    bool skipsBadEntries = false;
};

// Keep the count equal to the number of entries. Too small does not compile; too large leaves
// entries whose read and write are null, and Change calls write on every entry.
constexpr std::array<Key, 21> Keys = {{
    {"check", "url",
     [](std::string_view text, Settings& s) {
         std::string why = ReadUrl(text, s.check.url);
         // Sets the default again for the new url. An https_url line is read later in the table
         // and overrides it; placed before this entry, it would be overwritten here.
         s.check.httpsUrl = HttpsDefaultFor(s.check.url);
         return why;
     },
     [](const Settings& s) {
         return s.check.url;
     }},
    {"check", "expect",
     [](std::string_view text, Settings& s) {
         s.check.expect = text;
         return std::string();
     },
     [](const Settings& s) {
         return s.check.expect;
     }},
    {"check", "connect_timeout",
     [](std::string_view text, Settings& s) {
         return ReadInt(text, 1, 60, s.check.connectTimeout);
     },
     [](const Settings& s) {
         return std::to_string(s.check.connectTimeout);
     }},
    {"check", "timeout",
     [](std::string_view text, Settings& s) { return ReadInt(text, 1, 60, s.check.timeout); },
     [](const Settings& s) {
         return std::to_string(s.check.timeout);
     }},
    {"check", "parallel",
     [](std::string_view text, Settings& s) {
         return ReadInt(text, 1, kMaxParallel, s.check.parallel);
     },
     [](const Settings& s) {
         return std::to_string(s.check.parallel);
     }},
    {"check", "https",
     [](std::string_view text, Settings& s) { return ReadBool(text, s.check.https); },
     [](const Settings& s) {
         return WriteBool(s.check.https);
     }},
    {"check", "https_url",
     [](std::string_view text, Settings& s) {
         // An empty text skips this test so that ReadUrl can give its more exact reason, that the
         // address is empty.
         if (!text.empty() && !IsHttps(text))
             return std::string("网址无效：须以 https:// 开头");
         return ReadUrl(text, s.check.httpsUrl);
     },
     [](const Settings& s) {
         return s.check.httpsUrl;
     }},
    {"check", "detect_type",
     [](std::string_view text, Settings& s) { return ReadBool(text, s.check.detectType); },
     [](const Settings& s) {
         return WriteBool(s.check.detectType);
     }},
    {"check", "judge",
     [](std::string_view text, Settings& s) { return ReadBool(text, s.check.judge); },
     [](const Settings& s) {
         return WriteBool(s.check.judge);
     }},
    {"check", "judge_url",
     [](std::string_view text, Settings& s) {
         // Through an HTTP proxy an https:// judge would be a tunnel the proxy cannot add to.
         if (Lower(text.substr(0, 7)) != "http://")
             return std::string("网址无效：须以 http:// 开头");
         return ReadUrl(text, s.check.judgeUrl);
     },
     [](const Settings& s) {
         return s.check.judgeUrl;
     }},
    {"gateway", "port",
     [](std::string_view text, Settings& s) { return ReadInt(text, 1024, 65535, s.gateway.port); },
     [](const Settings& s) {
         return std::to_string(s.gateway.port);
     }},
    {"gateway", "strategy",
     [](std::string_view text, Settings& s) {
         // Names match in any case, and since write uses the table's spelling, "Rotate" and
         // "rotate" count as the same value in Change.
         const std::string lower = Lower(text);
         for (const auto& [strategy, name] : kStrategyNames) {
             if (lower == name) {
                 s.gateway.strategy = strategy;
                 return std::string();
             }
         }
         return "未知策略 " + std::string(text) + "（可用 fastest、rotate、per-site）";
     },
     [](const Settings& s) {
         return std::string(StrategyName(s.gateway.strategy));
     }},
    {"gateway", "anonymity",
     [](std::string_view text, Settings& s) {
         const std::string lower = Lower(text);
         for (const auto& [anonymity, name] : kAnonymityNames) {
             if (lower == name) {
                 s.gateway.anonymity = anonymity;
                 return std::string();
             }
         }
         return "未知匿名要求 " + std::string(text) + "（可用 anonymous、elite、any）";
     },
     [](const Settings& s) {
         for (const auto& [anonymity, name] : kAnonymityNames)
             if (s.gateway.anonymity == anonymity)
                 return std::string(name);
         return std::string();
     }},
    {"gateway", "countries",
     [](std::string_view text, Settings& s) {
         return ReadCountryFilter(text, s.gateway.countries);
     },
     [](const Settings& s) {
         return CountryFilterText(s.gateway.countries);
     }},
    {"gateway", "direct",
     [](std::string_view text, Settings& s) {
         std::vector<std::string> bad;
         // Parse hands back the entries it could not read in bad, and they are joined into the
         // reason. The rest is already stored in s, which is why this key is marked true for
         // skipsBadEntries.
         s.gateway.direct = routing::DirectRules::Parse(text, &bad);
         std::string why;
         for (const std::string& entry : bad)
             why += (why.empty() ? "" : "、") + entry;
         return why.empty() ? why : "无法识别的条目 " + why;
     },
     [](const Settings& s) { return s.gateway.direct.Text(); }, true},
    {"gateway", "direct_countries",
     [](std::string_view text, Settings& s) {
         return ReadDirectCountries(text, s.gateway.directCountries);
     },
     [](const Settings& s) {
         return DirectCountriesText(s.gateway.directCountries);
     }},
    {"gateway", "keep",
     [](std::string_view text, Settings& s) { return ReadInt(text, kKeepRange, s.gateway.keep); },
     [](const Settings& s) {
         return std::to_string(s.gateway.keep);
     }},
    {"gateway", "refresh_minutes",
     [](std::string_view text, Settings& s) {
         return ReadInt(text, kRefreshMinutesRange, s.gateway.refreshMinutes);
     },
     [](const Settings& s) {
         return std::to_string(s.gateway.refreshMinutes);
     }},
    {"gateway", "refill_parallel",
     [](std::string_view text, Settings& s) {
         return ReadInt(text, kRefillParallelRange, s.gateway.refillParallel);
     },
     [](const Settings& s) {
         return std::to_string(s.gateway.refillParallel);
     }},
    {"gateway", "health_seconds",
     [](std::string_view text, Settings& s) {
         return ReadInt(text, kHealthSecondsRange, s.gateway.healthSeconds);
     },
     [](const Settings& s) {
         return std::to_string(s.gateway.healthSeconds);
     }},
    {"gateway", "give_up_minutes",
     [](std::string_view text, Settings& s) {
         return ReadInt(text, kGiveUpMinutesRange, s.gateway.giveUpMinutes);
     },
     [](const Settings& s) {
         return std::to_string(s.gateway.giveUpMinutes);
     }},
}};

} // namespace

// Reads a comma-separated list into a local value and hands it over only at the end, so a bad
// entry leaves countries untouched. Blank text gives an empty list. A trailing comma is accepted,
// but an empty entry before another one is not: "CN," reads as CN, while "CN,,HK" is refused.
std::string ReadDirectCountries(std::string_view text, DirectCountries& countries)
{
    DirectCountries read;
    while (!TrimBlanks(text).empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = TrimBlanks(text.substr(0, comma));
        if (Lower(entry) == "own") {
            read.own = true;
        } else {
            std::string code = CountryCodeOf(entry);
            if (code.empty())
                return "国家代码无效：" + std::string(entry.empty() ? "（空）" : entry) +
                       "（用两个字母的代码，如 CN,HK，或 own 表示本国）";
            // A repeated code is kept once, at its first place, so "CN,HK,CN" becomes CN and HK.
            if (std::find(read.codes.begin(), read.codes.end(), code) == read.codes.end())
                read.codes.push_back(std::move(code));
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    countries = std::move(read);
    return {};
}

// Writes "own" first, wherever it stood in the text read: "CN, own" comes back as "own,CN". Change
// compares this form, so order and blanks around "own" alone make no difference.
std::string DirectCountriesText(const DirectCountries& countries)
{
    std::string text = countries.own ? "own" : "";
    for (const std::string& code : countries.codes)
        text += (text.empty() ? "" : ",") + code;
    return text;
}

// Replaces "own" by the actual code. While ownCountry holds no valid code, "own" adds nothing; a
// code already listed is not added twice. With HK listed, own set and ownCountry "CN", the result
// is HK, CN.
std::vector<std::string> DirectCountryCodes(const DirectCountries& countries,
                                            const std::string& ownCountry)
{
    std::vector<std::string> codes = countries.codes;
    const std::string own = CountryCodeOf(ownCountry);
    if (countries.own && !own.empty() && std::find(codes.begin(), codes.end(), own) == codes.end())
        codes.push_back(own);
    return codes;
}

Settings DefaultSettings(const BuildDefaults& build)
{
    Settings settings;
    settings.check.url = build.checkUrl.empty() ? FallbackCheckUrl : build.checkUrl;
    // The fallback text belongs to the fallback address: a build that names its own address and
    // no text takes any 2xx answer.
    if (!build.checkExpect.empty())
        settings.check.expect = build.checkExpect;
    else if (build.checkUrl.empty())
        settings.check.expect = FallbackCheckExpect;
    // Has to follow the choice of url above, from which it is derived.
    settings.check.httpsUrl = HttpsDefaultFor(settings.check.url);
    settings.check.judgeUrl = DefaultJudgeUrl;
    settings.gateway.port = DefaultGatewayPort;
    return settings;
}

// The two forms differ in what is in force: for a skipped entry the rest of the value still
// counts, otherwise the whole value was dropped for the default shown.
std::string SettingWarning::Text() const
{
    if (skipped)
        return "[" + group + "] " + key + "：" + reason + "，已跳过";
    return "[" + group + "] " + key + "：" + reason + "，改用默认值" +
           (defaultValue.empty() ? "（空）" : " " + defaultValue);
}

// Evaluates the empty document, so Values gives the build's defaults even before anything is
// loaded.
SettingsFile::SettingsFile(const BuildDefaults& build) : build_(build)
{
    Evaluate();
}

void SettingsFile::LoadBytes(std::string_view bytes)
{
    document_ = IniDocument::FromBytes(bytes);
    // Changes not yet saved belong to the document just replaced, so their names go with it.
    changed_.clear();
    Evaluate();
}

// Replaces the current document whatever the outcome, and evaluates it. Only ReadOutcome::Failed
// counts as an error.
bool SettingsFile::Load(const std::filesystem::path& path, std::string& error)
{
    std::string bytes;
    const ReadOutcome outcome = ReadWholeFile(path, bytes, error);
    LoadBytes(bytes);
    return outcome != ReadOutcome::Failed;
}

// Rebuilds values_ and warnings_ from scratch, so a key that has gone from document_ falls back to
// its default and old warnings do not pile up.
void SettingsFile::Evaluate()
{
    values_ = DefaultSettings(build_);
    warnings_.clear();
    for (const Key& key : Keys) {
        const std::optional<std::string> text = document_.Value(key.group, key.key);
        if (!text)
            continue;
        // A bad value must not leave half a value behind: read into a copy.
        Settings candidate = values_;
        std::string why = key.read(*text, candidate);
        // With skipsBadEntries the candidate is taken despite a reason, because read has left out
        // just the bad entries.
        if (why.empty() || key.skipsBadEntries)
            values_ = std::move(candidate);
        // Comes after the assignment, so write gives the value now in force. For https_url that
        // can be the address derived from url rather than the build's own default.
        if (!why.empty())
            warnings_.push_back({std::string(key.group), std::string(key.key), std::move(why),
                                 key.write(values_), key.skipsBadEntries});
    }
}

// Compares settings by their written text, key by key, and touches only those that differ. An
// invalid line whose default is also the wanted value therefore stays as the user wrote it, and
// its warning returns.
void SettingsFile::Change(const Settings& wanted)
{
    for (const Key& key : Keys) {
        const std::string value = key.write(wanted);
        if (value == key.write(values_))
            continue;
        document_.SetValue(key.group, key.key, value);
        const std::pair<std::string, std::string> name{key.group, key.key};
        // Each name is kept once; Save fetches the latest value from document_, so changing a key
        // twice needs no second entry.
        if (std::find(changed_.begin(), changed_.end(), name) == changed_.end())
            changed_.push_back(name);
    }
    Evaluate();
}

// Merges instead of overwriting: the file is read again, and only the changed keys are set in it,
// so edits made there since Load survive. If both sides changed the same key, the value from here
// wins.
bool SettingsFile::Save(const std::filesystem::path& path, std::string& error)
{
    if (changed_.empty())
        return true; // nothing of ours to write: the file stays as the user left it
    std::string bytes;
    // A file that cannot be read must not be replaced, since the merge would start without its
    // content and the user's other lines would be lost.
    if (ReadWholeFile(path, bytes, error) == ReadOutcome::Failed)
        return false;
    IniDocument onDisk = IniDocument::FromBytes(bytes);
    for (const auto& [group, key] : changed_) {
        if (const std::optional<std::string> value = document_.Value(group, key))
            onDisk.SetValue(group, key, *value);
    }
    // On failure document_ and changed_ are left alone, so a later Save tries the same changes
    // again.
    if (!WriteFileAtomically(path, onDisk.ToBytes(), error))
        return false;
    // The merged text becomes the current document, and Evaluate then brings in settings that were
    // edited in the file meanwhile. Values can therefore differ after a save in keys that Change
    // never touched.
    document_ = std::move(onDisk);
    changed_.clear();
    Evaluate();
    return true;
}

// Loads the file at SettingsPath afresh on each call and returns a copy of the values. error ends
// up empty unless the read failed.
Settings CurrentSettings(std::string& error, const BuildDefaults& build)
{
    SettingsFile file(build);
    if (file.Load(SettingsPath(), error))
        error.clear();
    return file.Values();
}

} // namespace userconfig
