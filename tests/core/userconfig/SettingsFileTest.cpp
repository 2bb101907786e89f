/*
 * Checks how settings are read from an INI file, corrected and written back while the user's own
 * text stays as it was. Bytes or a file go into a SettingsFile, which offers typed values and a
 * warning for each problem it met; a caller copies the values, edits the copy, hands it to Change
 * and then saves. Change compares with the values held, so just the keys that differ are edited.
 * Defaults depend on what the build gives, and the HTTPS address on the check address. The tests
 * that touch the disk use the temporary paths of the ConfigHome fixture.
 */
#include "SettingsFile.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"

using namespace userconfig;

namespace userconfig {
// For readable failures.
void PrintTo(const Settings& s, std::ostream* out)
{
    *out << "{url=" << s.check.url << " expect=" << s.check.expect
         << " connect_timeout=" << s.check.connectTimeout << " timeout=" << s.check.timeout
         << " parallel=" << s.check.parallel << " https=" << s.check.https
         << " https_url=" << s.check.httpsUrl << " detect_type=" << s.check.detectType
         << " judge=" << s.check.judge << " judge_url=" << s.check.judgeUrl
         << " port=" << s.gateway.port << " strategy=" << int(s.gateway.strategy)
         << " anonymity=" << int(s.gateway.anonymity)
         << " countries=" << CountryFilterText(s.gateway.countries) << " keep=" << s.gateway.keep
         << " refresh_minutes=" << s.gateway.refreshMinutes
         << " refill_parallel=" << s.gateway.refillParallel
         << " health_seconds=" << s.gateway.healthSeconds
         << " give_up_minutes=" << s.gateway.giveUpMinutes << "}";
}
} // namespace userconfig

namespace {

// The build gives neither a check address nor a text, as in a product build.
constexpr BuildDefaults NotGiven{};

// Written by hand: a key before any group, unknown keys and groups, both comment styles, odd
// spacing, CRLF, and no line end at the very end.
const std::string HandWritten = "; quillbox settings\r\n"
                                "theme=dark\r\n"
                                "\r\n"
                                "[check]\r\n"
                                "# how long to wait\r\n"
                                "timeout=20\r\n"
                                "  url   =   https://probe.example/ok.txt   \r\n"
                                "colour = 绿色\r\n"
                                "https = yes\r\n"
                                "\r\n"
                                "[later]\r\n"
                                "x = [not a group]\r\n"
                                "this line has no equals sign\r\n"
                                "[gateway]\r\n"
                                "strategy = rotate";

// The values HandWritten must give: the defaults with what it sets by hand. Its "https = yes"
// equals the default and needs no line here, and its unknown keys and groups leave no trace in the
// values.
Settings Expected()
{
    Settings s = DefaultSettings(NotGiven);
    s.check.timeout = 20;
    s.check.url = "https://probe.example/ok.txt";
    s.check.httpsUrl = "https://probe.example/ok.txt"; // follows an https:// check address
    s.gateway.strategy = GatewayStrategy::Rotate;
    return s;
}

} // namespace

using SettingsFileTest = ConfigHome;

TEST_F(SettingsFileTest, DefaultsWithoutAFile)
{
    SettingsFile file(NotGiven);
    std::string error;
    // A missing file is no error: Load succeeds and the defaults stand without a warning.
    ASSERT_TRUE(file.Load(SettingsPath(), error)) << error;
    const Settings& s = file.Values();
    EXPECT_EQ(s.check.url, "http://www.msftconnecttest.com/connecttest.txt");
    EXPECT_EQ(s.check.expect, "Microsoft Connect Test");
    EXPECT_EQ(s.check.connectTimeout, 5);
    EXPECT_EQ(s.check.timeout, 10);
    EXPECT_EQ(s.check.parallel, 4096);
    EXPECT_TRUE(s.check.https);
    EXPECT_EQ(s.check.httpsUrl, "https://www.example.com/");
    EXPECT_TRUE(s.check.detectType);
    EXPECT_TRUE(s.check.judge);
    EXPECT_EQ(s.check.judgeUrl, "http://httpbin.org/get");
    EXPECT_EQ(s.gateway.port, 18964);
    EXPECT_EQ(s.gateway.strategy, GatewayStrategy::Fastest);
    // Out of the box the gateway refuses transparent proxies and those whose anonymity is not
    // known, while the empty country filter below lets every country in.
    EXPECT_EQ(s.gateway.anonymity, GatewayAnonymity::Anonymous);
    EXPECT_EQ(s.gateway.countries, CountryFilter{});
    EXPECT_EQ(s.gateway.keep, 20);
    EXPECT_EQ(s.gateway.refreshMinutes, 30);
    EXPECT_EQ(s.gateway.refillParallel, 256);
    EXPECT_EQ(s.gateway.healthSeconds, 60);
    EXPECT_EQ(s.gateway.giveUpMinutes, 60);
    EXPECT_TRUE(file.Warnings().empty());
    EXPECT_FALSE(std::filesystem::exists(SettingsPath())); // reading writes nothing
}

// The slots' range ends at 8,192 (8,193 is among the bad values below).
TEST_F(SettingsFileTest, ParallelTakesOneToEightThousandOneHundredNinetyTwo)
{
    // Both ends must be read without a warning. The value is compared too, since a fallback would
    // give 4096.
    for (const int parallel : {1, 8192}) {
        SettingsFile file(NotGiven);
        file.LoadBytes("[check]\nparallel = " + std::to_string(parallel) + "\n");
        EXPECT_TRUE(file.Warnings().empty()) << parallel;
        EXPECT_EQ(file.Values().check.parallel, parallel);
    }
}

TEST_F(SettingsFileTest, BuildSettingsGiveTheCheckDefaults)
{
    struct Case
    {
        BuildDefaults build;
        std::string url, expect, httpsUrl;
    };
    const std::vector<Case> cases = {
        {{"http://check.example/p", "探测成功"},
         "http://check.example/p",
         "探测成功",
         "https://www.example.com/"},
        // The fallback text belongs to the fallback address, not to the build's own.
        {{"https://check.example/p", ""}, "https://check.example/p", "", "https://check.example/p"},
        {{"", "only text"},
         "http://www.msftconnecttest.com/connecttest.txt",
         "only text",
         "https://www.example.com/"},
    };
    for (const Case& c : cases) {
        SettingsFile file(c.build);
        // The bad address forces the fallback, so the case shows that a rejected value returns to
        // the build's own address, and that the warning names that address as the one used
        // instead.
        file.LoadBytes("[check]\nurl = ftp://bad.example/\n");
        EXPECT_EQ(file.Values().check.url, c.url);
        EXPECT_EQ(file.Values().check.expect, c.expect);
        EXPECT_EQ(file.Values().check.httpsUrl, c.httpsUrl);
        ASSERT_EQ(file.Warnings().size(), 1u);
        EXPECT_EQ(file.Warnings()[0].defaultValue, c.url);
    }
}

TEST_F(SettingsFileTest, HandWrittenFileIsReadAndComesBackByteForByte)
{
    SettingsFile file(NotGiven);
    file.LoadBytes(HandWritten);
    EXPECT_EQ(file.Values(), Expected());
    EXPECT_TRUE(file.Warnings().empty());
    // Writing gives back the bytes that were read, not a fresh rendering of the values, so
    // comments, unknown keys, spacing, CRLF and the missing last line end all survive.
    EXPECT_EQ(file.ToBytes(), HandWritten);

    file.Change(file.Values()); // nothing differs: nothing is written
    EXPECT_EQ(file.ToBytes(), HandWritten);
}

TEST_F(SettingsFileTest, ChangesEditInPlaceAndAddAtTheEndOfTheirGroup)
{
    SettingsFile file(NotGiven);
    file.LoadBytes(HandWritten);
    Settings wanted = file.Values();
    wanted.check.timeout = 30;                  // in place, spacing kept
    wanted.check.url = "http://other.example/"; // in place, blanks around kept
    wanted.check.parallel = 64;                 // new: after the last key of [check]
    wanted.gateway.port = 20000;                // new: after strategy, which has no line end
    // One call carries four changes: two edits of existing lines and two new keys in different
    // groups. The keys left alone in the copy must not appear in the file.
    file.Change(wanted);
    // The new parallel line goes above the blank line that closes [check], so the gap before
    // [later] stays. The strategy line first gets the line end it lacked, and both new lines take
    // the file's CRLF.
    EXPECT_EQ(file.ToBytes(), "; quillbox settings\r\n"
                              "theme=dark\r\n"
                              "\r\n"
                              "[check]\r\n"
                              "# how long to wait\r\n"
                              "timeout=30\r\n"
                              "  url   =   http://other.example/   \r\n"
                              "colour = 绿色\r\n"
                              "https = yes\r\n"
                              "parallel = 64\r\n"
                              "\r\n"
                              "[later]\r\n"
                              "x = [not a group]\r\n"
                              "this line has no equals sign\r\n"
                              "[gateway]\r\n"
                              "strategy = rotate\r\n"
                              "port = 20000\r\n");
    // https_url was not set by hand, so it now follows the plain http:// address to its own
    // default.
    EXPECT_EQ(file.Values().check.httpsUrl, "https://www.example.com/");
}

TEST_F(SettingsFileTest, NewGroupGoesAtTheEnd)
{
    SettingsFile file(NotGiven);
    file.LoadBytes("# mine\n[other]\nk = v");
    // Starting from the values held matters: Change takes a complete Settings, and a field that
    // differs from the current one counts as a wish to change it.
    Settings wanted = file.Values();
    wanted.gateway.strategy = GatewayStrategy::Rotate;
    wanted.check.detectType = false;
    wanted.check.judgeUrl = "http://judge.example/azenv.php";
    file.Change(wanted);
    // The last line had no line end and gets one before anything is added. Each new group follows
    // a blank line, and [check] comes before [gateway] although the strategy was set first, so the
    // order does not follow the assignments above.
    EXPECT_EQ(file.ToBytes(), "# mine\n[other]\nk = v\n"
                              "\n[check]\ndetect_type = false\n"
                              "judge_url = http://judge.example/azenv.php\n"
                              "\n[gateway]\nstrategy = rotate\n");

    // A SettingsFile that has loaded nothing holds the defaults and an empty document. The first
    // group written to it has no blank line in front.
    SettingsFile empty(NotGiven);
    wanted = empty.Values();
    // An INI value ends with its line. Written as it is, the second half would become a line of
    // its own and be lost to expect, so the line break turns into a space.
    wanted.check.expect = "多行\n文本"; // one line in the file
    empty.Change(wanted);
    EXPECT_EQ(empty.ToBytes(), "[check]\nexpect = 多行 文本\n");
}

TEST_F(SettingsFileTest, EachBadValueFallsBackToItsDefaultWithAWarning)
{
    struct Case
    {
        std::string group, key, value, reason;
    };
    // A number too long for any integer type is still reported as out of range, not as no integer,
    // while "5s" and an empty value are no integers. Unlike direct, a list of countries with one
    // bad code is dropped whole: "USA,JP" does not keep JP.
    const std::vector<Case> cases = {
        {"check", "url", "ftp://a.example/", "网址无效：不支持 ftp://，须为 http:// 或 https://"},
        {"check", "url", "", "网址无效：地址为空"},
        {"check", "url", "http://a.example:99999/", "网址无效：端口 99999 无效（须为 1–65535）"},
        {"check", "connect_timeout", "0", "超出范围 1–60：0"},
        {"check", "connect_timeout", "5s", "不是整数：5s"},
        {"check", "timeout", "61", "超出范围 1–60：61"},
        {"check", "timeout", "-3", "超出范围 1–60：-3"},
        {"check", "timeout", "99999999999999999999", "超出范围 1–60：99999999999999999999"},
        {"check", "parallel", "8193", "超出范围 1–8192：8193"},
        {"check", "parallel", "0", "超出范围 1–8192：0"},
        {"check", "parallel", "many", "不是整数：many"},
        {"check", "https", "maybe", "不是开关值：maybe（可用 true/false、yes/no、on/off、1/0）"},
        {"check", "https_url", "http://plain.example/", "网址无效：须以 https:// 开头"},
        {"check", "https_url", "https://", "网址无效：缺少主机名"},
        {"check", "detect_type", "2", "不是开关值：2（可用 true/false、yes/no、on/off、1/0）"},
        {"check", "judge", "sometimes",
         "不是开关值：sometimes（可用 true/false、yes/no、on/off、1/0）"},
        {"check", "judge_url", "https://judge.example/", "网址无效：须以 http:// 开头"},
        {"check", "judge_url", "", "网址无效：须以 http:// 开头"},
        {"check", "judge_url", "http://", "网址无效：缺少主机名"},
        {"gateway", "port", "80", "超出范围 1024–65535：80"},
        {"gateway", "port", "65536", "超出范围 1024–65535：65536"},
        {"gateway", "port", "", "不是整数："},
        {"gateway", "strategy", "random", "未知策略 random（可用 fastest、rotate、per-site）"},
        {"gateway", "strategy", "per_site", "未知策略 per_site（可用 fastest、rotate、per-site）"},
        {"gateway", "anonymity", "high", "未知匿名要求 high（可用 anonymous、elite、any）"},
        {"gateway", "anonymity", "", "未知匿名要求 （可用 anonymous、elite、any）"},
        {"gateway", "countries", "USA,JP",
         "国家代码无效：USA（用两个字母的代码，如 US,JP 或 !CN）"},
        {"gateway", "direct_countries", "CN,mine",
         "国家代码无效：mine（用两个字母的代码，如 CN,HK，或 own 表示本国）"},
        {"gateway", "keep", "1001", "超出范围 1–1000：1001"},
        {"gateway", "refresh_minutes", "1441", "超出范围 1–1440：1441"},
        {"gateway", "refresh_minutes", "30m", "不是整数：30m"},
        {"gateway", "refill_parallel", "8193", "超出范围 1–8192：8193"},
        {"gateway", "health_seconds", "3601", "超出范围 5–3600：3601"},
        {"gateway", "give_up_minutes", "", "不是整数："},
    };
    const Settings defaults = DefaultSettings(NotGiven);
    for (const Case& c : cases) {
        // Beside it one good key of each group, which must still count.
        const std::string bytes = "[check]\nparallel = 7\n[gateway]\nstrategy = rotate\n[" +
                                  c.group + "]\n" + c.key + " = " + c.value + "\n";
        SettingsFile file(NotGiven);
        file.LoadBytes(bytes);
        const std::string where = c.group + "." + c.key + "=" + c.value;
        // Stops the test when the count is wrong, because the next line takes the first warning
        // and there may be none.
        ASSERT_EQ(file.Warnings().size(), 1u) << where;
        const SettingWarning& warning = file.Warnings()[0];
        EXPECT_EQ(warning.group, c.group) << where;
        EXPECT_EQ(warning.key, c.key) << where;
        EXPECT_EQ(warning.reason, c.reason) << where;

        // A key given twice counts the last time, so the bad value there replaces the good one.
        Settings expected = defaults;
        // For the key under test the earlier good value does not come back: strategy = rotate
        // followed by strategy = random gives the default Fastest, not Rotate.
        if (c.key != "strategy")
            expected.gateway.strategy = GatewayStrategy::Rotate;
        // Likewise parallel = 7 followed by 8193 gives 4096, the default, and not 7.
        if (c.key != "parallel")
            expected.check.parallel = 7;
        EXPECT_EQ(file.Values(), expected) << where;
        EXPECT_EQ(file.ToBytes(), bytes) << where; // reading never rewrites
    }

    SettingsFile one(NotGiven);
    one.LoadBytes("[check]\ntimeout = 61\n");
    // The full sentence names group, key, reason and the value used instead, here the default of
    // 10 seconds.
    EXPECT_EQ(one.Warnings()[0].Text(), "[check] timeout：超出范围 1–60：61，改用默认值 10");
}

TEST_F(SettingsFileTest, GatewayAnonymityAndCountriesReadAndWriteBack)
{
    const std::pair<std::string, GatewayAnonymity> spellings[] = {
        {"anonymous", GatewayAnonymity::Anonymous},
        {"Elite", GatewayAnonymity::Elite},
        {"ANY", GatewayAnonymity::Any},
    };
    // The words are read in any mix of capitals. The same file carries a country list in small
    // letters with a blank after the comma, which must come out as the codes CN and RU, excluded.
    for (const auto& [text, anonymity] : spellings) {
        SettingsFile file(NotGiven);
        file.LoadBytes("[gateway]\nanonymity = " + text + "\ncountries = !cn, ru\n");
        EXPECT_TRUE(file.Warnings().empty()) << text;
        EXPECT_EQ(file.Values().gateway.anonymity, anonymity) << text;
        EXPECT_EQ(file.Values().gateway.countries, (CountryFilter{{"CN", "RU"}, true})) << text;
    }

    SettingsFile file(NotGiven);
    file.LoadBytes("[gateway]\ncountries = us\n");
    Settings wanted = file.Values();
    wanted.gateway.anonymity = GatewayAnonymity::Elite;
    file.Change(wanted); // the same countries, spelt otherwise, stay as written
    // Now the countries really differ, so their line is rewritten where it stands. The anonymity
    // line was added by the call before and therefore comes second.
    wanted.gateway.countries = CountryFilter{{"US", "JP"}, false};
    file.Change(wanted);
    EXPECT_EQ(file.ToBytes(), "[gateway]\ncountries = US,JP\nanonymity = elite\n");

    SettingsFile bad(NotGiven);
    bad.LoadBytes("[gateway]\ncountries = !\n");
    ASSERT_EQ(bad.Warnings().size(), 1u);
    // An empty default would leave the sentence without an ending, so it is shown as （空）.
    EXPECT_EQ(bad.Warnings()[0].Text(),
              "[gateway] countries：“!”后没有国家代码（可用 US,JP 或 !CN），改用默认值（空）");
}

// The keys of the gateway's pool: both ends of each range read, one past either end is the
// default with a warning that names it, and a change writes that key alone.
TEST_F(SettingsFileTest, GatewayPoolKeysReadTheirRangeAndWriteBackAlone)
{
    struct Case
    {
        std::string key;
        // A pointer to the member lets one loop read and set a different field for each row.
        int GatewaySettings::*field;
        int low, high, defaultValue;
    };
    const std::vector<Case> cases = {
        {"keep", &GatewaySettings::keep, 1, 1000, 20},
        {"refresh_minutes", &GatewaySettings::refreshMinutes, 1, 1440, 30},
        {"refill_parallel", &GatewaySettings::refillParallel, 1, 8192, 256},
        {"health_seconds", &GatewaySettings::healthSeconds, 5, 3600, 60},
        {"give_up_minutes", &GatewaySettings::giveUpMinutes, 1, 1440, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        for (const int value : {c.low, c.high}) {
            SettingsFile file(NotGiven);
            file.LoadBytes("[gateway]\n" + c.key + " = " + std::to_string(value) + "\n");
            EXPECT_TRUE(file.Warnings().empty()) << value;
            EXPECT_EQ(file.Values().gateway.*c.field, value);
        }

        // One below the low end: 0 for the ranges that start at 1, and 4 for health_seconds. The
        // default must be used, not the nearest allowed value.
        SettingsFile below(NotGiven);
        below.LoadBytes("[gateway]\n" + c.key + " = " + std::to_string(c.low - 1) + "\n");
        EXPECT_EQ(below.Values().gateway.*c.field, c.defaultValue);
        ASSERT_EQ(below.Warnings().size(), 1u);
        EXPECT_EQ(below.Warnings()[0].Text(),
                  "[gateway] " + c.key + "：超出范围 " + std::to_string(c.low) + "–" +
                      std::to_string(c.high) + "：" + std::to_string(c.low - 1) + "，改用默认值 " +
                      std::to_string(c.defaultValue));

        // Beside a hand-written key of the group, which stays as it was.
        SettingsFile file(NotGiven);
        // "Rotate" with a capital is not how the program writes the word, so a rewrite of the
        // untouched key would show in the bytes.
        file.LoadBytes("[gateway]\nstrategy = Rotate\n");
        Settings wanted = file.Values();
        // The high end differs from the default in each row; an equal value would be no change and
        // would write nothing.
        wanted.gateway.*c.field = c.high;
        file.Change(wanted);
        EXPECT_EQ(file.ToBytes(),
                  "[gateway]\nstrategy = Rotate\n" + c.key + " = " + std::to_string(c.high) + "\n");
    }
}

TEST_F(SettingsFileTest, PerSiteStrategyReadsAndWritesBack)
{
    SettingsFile file(NotGiven);
    file.LoadBytes("[gateway]\nstrategy = Per-Site\n");
    EXPECT_TRUE(file.Warnings().empty());
    EXPECT_EQ(file.Values().gateway.strategy, GatewayStrategy::PerSite);
    EXPECT_EQ(int(GatewayStrategy::PerSite), 2); // the number the gateway is given

    SettingsFile written(NotGiven);
    // The values of an empty file are the defaults, so strategy is the one field that differs and
    // the one key written, in small letters whatever spelling is accepted on reading.
    Settings wanted = written.Values();
    wanted.gateway.strategy = GatewayStrategy::PerSite;
    written.Change(wanted);
    EXPECT_EQ(written.ToBytes(), "[gateway]\nstrategy = per-site\n");
}

// [gateway] direct keeps what reads and skips only the bad entries; direct_countries takes codes
// and "own"; both are written back in one spelling, and an empty direct sends nothing direct.
TEST_F(SettingsFileTest, DirectRoutesReadSkipBadEntriesAndWriteBack)
{
    const Settings defaults = DefaultSettings(NotGiven);
    EXPECT_EQ(defaults.gateway.direct.Text(), routing::kDefaultDirectText);
    EXPECT_TRUE(defaults.gateway.directCountries.Empty());

    SettingsFile file(NotGiven);
    // Two of the four entries are bad: a..b has an empty part between its dots, and 300 is too
    // large for a part of an IPv4 address. One warning names both, and the good entries stay in
    // order, with Example.org in small letters.
    file.LoadBytes("[gateway]\ndirect = Example.org, a..b ,10.0.0.0/8,300.1.1.1\n"
                   "direct_countries = own, hk ,cn\n");
    ASSERT_EQ(file.Warnings().size(), 1u);
    EXPECT_EQ(file.Warnings()[0].Text(),
              "[gateway] direct：无法识别的条目 a..b、300.1.1.1，已跳过");
    EXPECT_EQ(file.Values().gateway.direct.Text(), "example.org,10.0.0.0/8");
    EXPECT_EQ(file.Values().gateway.directCountries, (DirectCountries{true, {"HK", "CN"}}));
    // "own" is replaced by the country passed in. CN is on the list already and is not added
    // again, even when passed as "cn"; JP, in the next check, goes to the end.
    EXPECT_EQ(DirectCountryCodes(file.Values().gateway.directCountries, "cn"),
              (std::vector<std::string>{"HK", "CN"}));
    EXPECT_EQ(DirectCountryCodes(file.Values().gateway.directCountries, "JP"),
              (std::vector<std::string>{"HK", "CN", "JP"}));
    // When the user's own country is not known yet, "own" adds nothing, and no empty code ends up
    // in the list.
    EXPECT_EQ(DirectCountryCodes(DirectCountries{true, {}}, ""), std::vector<std::string>{});

    SettingsFile empty(NotGiven);
    // An empty value is not the same as a missing key: a missing key gives the default list, while
    // this one is a valid choice of no direct addresses and brings no warning.
    empty.LoadBytes("[gateway]\ndirect =\n");
    EXPECT_TRUE(empty.Warnings().empty());
    EXPECT_TRUE(empty.Values().gateway.direct.Empty());

    SettingsFile written(NotGiven);
    Settings wanted = written.Values();
    wanted.gateway.direct = routing::DirectRules::Parse("*.corp.example,192.168.0.0/16");
    // The flag for the own country is written as the word "own" in front of the codes.
    wanted.gateway.directCountries = DirectCountries{true, {"HK"}};
    written.Change(wanted);
    EXPECT_EQ(written.ToBytes(),
              "[gateway]\ndirect = *.corp.example,192.168.0.0/16\ndirect_countries = own,HK\n");
}

TEST_F(SettingsFileTest, BooleansInEveryUsualSpelling)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},   {"1", true},  {"yes", true}, {"on", true},   {"TRUE", true},
        {"false", false}, {"0", false}, {"no", false}, {"Off", false}, {"NO", false},
    };
    for (const auto& [text, value] : cases) {
        SettingsFile file(NotGiven);
        // The three switches are on by default, so the false spellings prove that the text was
        // read. For the true ones the missing warning does, since a rejected word would also end
        // up as true.
        file.LoadBytes("[check]\nhttps = " + text + "\ndetect_type = " + text +
                       "\njudge = " + text + "\n");
        EXPECT_EQ(file.Values().check.https, value) << text;
        EXPECT_EQ(file.Values().check.detectType, value) << text;
        EXPECT_EQ(file.Values().check.judge, value) << text;
        EXPECT_TRUE(file.Warnings().empty()) << text;
    }
}

TEST_F(SettingsFileTest, SaveWritesOnlyTheChangedKeysIntoTheFileAsItIsNow)
{
    // The bad timeout is there to show that a value the program could not use is still the user's
    // text: it gives a warning on loading and must survive the save.
    const std::string before = "[check]\r\n"
                               "timeout = abc\r\n"
                               "https = yes\r\n"
                               "[mine]\r\n"
                               "k = v";
    WriteBytes(SettingsPath(), before);
    SettingsFile file(NotGiven);
    std::string error;
    ASSERT_TRUE(file.Load(SettingsPath(), error)) << error;
    ASSERT_EQ(file.Warnings().size(), 1u);

    // Meanwhile the user edits the file by hand.
    WriteBytes(SettingsPath(), before + "\r\nadded = by hand\r\n");

    Settings wanted = file.Values(); // timeout holds its default, https true
    wanted.check.parallel = 100;
    file.Change(wanted);
    ASSERT_TRUE(file.Save(SettingsPath(), error)) << error;
    // The save works on the file as it is on disk now, not on the bytes loaded earlier, or the
    // line added by hand would be gone. timeout = abc stays because the wanted value equals the
    // default already in use, so that key was not changed.
    EXPECT_EQ(ReadBytes(SettingsPath()), "[check]\r\n"
                                         "timeout = abc\r\n"
                                         "https = yes\r\n"
                                         "parallel = 100\r\n"
                                         "[mine]\r\n"
                                         "k = v\r\n"
                                         "added = by hand\r\n");
    // After a save the file can be read and written by its owner and by nobody else.
    EXPECT_EQ(ModeOf(SettingsPath()), 0600u);
    EXPECT_EQ(file.Values().check.parallel, 100);

    // A save with nothing changed does not touch the file at all (the same inode, no rename).
    const auto inode = [&] {
        // The braces belong to the variable and set it to zeros; this defines no new type. The
        // word struct is needed because a function named stat exists as well.
        struct stat st
        {
        };
        ::stat(SettingsPath().c_str(), &st);
        return st.st_ino;
    };
    const auto inodeBefore = inode();
    const std::string saved = ReadBytes(SettingsPath());
    // The earlier save has used up the change to parallel, so this one has nothing to write. Equal
    // bytes alone would not prove that, as a rewrite with the same content gives them too; a file
    // put in place by a rename would have another inode.
    ASSERT_TRUE(file.Save(SettingsPath(), error)) << error;
    EXPECT_EQ(inode(), inodeBefore);
    EXPECT_EQ(ReadBytes(SettingsPath()), saved);
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheFileAndSaysWhy)
{
    // An ordinary file stands where the path needs a directory, so the save cannot succeed
    // whatever rights the test runs with.
    WriteBytes(Root() / "plain", "x\n");
    const std::filesystem::path path = Root() / "plain" / "quillbox.conf";
    SettingsFile file(NotGiven);
    Settings wanted = file.Values();
    // A real change is needed here, so that Save has something to write and reaches the point
    // where it fails.
    wanted.gateway.port = 30000;
    file.Change(wanted);
    std::string error;
    EXPECT_FALSE(file.Save(path, error));
    EXPECT_FALSE(error.empty());
    // The file that was in the way must not be replaced or removed to make room for a directory.
    EXPECT_EQ(ReadBytes(Root() / "plain"), "x\n");
}
