// The desktop's proxy setting switched on and off by the helper program, one step per process,
// and read back with the desktop's own tools: gsettings (on the keyfile backend) and kreadconfig5.
#include "SystemProxy.h"

#include "DesktopModule.h"
#include "Processes.h"
#include "SaveFile.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using systemproxy::DesktopFamily;

namespace {

// Two different ports, so that a second switch-on shows in the store and cannot pass for the
// first.
constexpr std::uint16_t Port = 47711;
constexpr std::uint16_t OtherPort = 47712;
const std::string Absent = "<absent>";

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Absent;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of its statement, so the bytes are in the file before
// a child process starts to read it.
void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// [gateway] direct as a user may write it, and what the desktop then reaches without the gateway:
// loopback first, then each entry once, in the file's order.
struct Direct
{
    std::string text;
    std::vector<std::string> skipped;
};
// LocalHost and ::1 in the text are already covered by the loopback entries and are not repeated:
// eight entries give nine in the list, three for loopback and six of the user's. LocalHost also
// shows that case does not matter, and the blank before intranet.example that entries are trimmed.
const Direct SomeDirect{
    "LocalHost, intranet.example,*.corp.example,.local,::1,10.0.0.0/8,fc00::/7,192.168.1.20",
    {"localhost", "127.0.0.0/8", "::1", "intranet.example", "*.corp.example", ".local",
     "10.0.0.0/8", "fc00::/7", "192.168.1.20"}};
const Direct NoDirect{"", {"localhost", "127.0.0.0/8", "::1"}};

// An empty text stands for being at the first item, which holds as long as the list does not begin
// with an empty string.
std::string Joined(const std::vector<std::string>& items, const std::string& between)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : between) + item;
    return text;
}

// One desktop as its user and its tools see it.
struct Desktop
{
    const char* name;
    const char* xdgCurrentDesktop;
    std::vector<std::string> keys; // every key the switch sets
    // The values in the store while it points at host:port and skips `skipped`, keyed as `keys`.
    std::map<std::string, std::string> (*ours)(std::uint16_t port,
                                               const std::vector<std::string>& skipped);
    // The user's own settings before it is switched on.
    void (*setUpUser)(const fs::path& config);
    // One key the user changes while it is on, and its new value as read back.
    std::string changedKey;
    // A plain function pointer like the others here, so a lambda given for it cannot capture
    // anything.
    void (*userChanges)();
    std::string changedValue;
    // Each key as the desktop reads it now; "file" for the whole file where that applies.
    std::map<std::string, std::string> (*observe)(const std::vector<std::string>& keys,
                                                  const fs::path& config);
};

// --- GNOME: gsettings on the keyfile backend ---

std::pair<std::string, std::string> SchemaAndKey(const std::string& key)
{
    // The first blank is the border: "org.gnome.system.proxy.http port" gives
    // org.gnome.system.proxy.http and port. A key without a blank would come back whole as both
    // halves, because npos + 1 wraps to 0.
    const std::size_t blank = key.find(' ');
    return {key.substr(0, blank), key.substr(blank + 1)};
}

// Takes the value from gsettings and, from the keyfile, whether it was set: an unset mode reads
// 'none' (default), one set to the same value reads plain 'none'. Without the mark, a restore that
// wrote the default instead of resetting the key would pass unseen.
std::map<std::string, std::string> GnomeObserve(const std::vector<std::string>& keys,
                                                const fs::path& config)
{
    // Whether a key is set at all is in the keyfile: a reset takes it out.
    GKeyFile* file = g_key_file_new();
    // A keyfile that is not there yet fails to load, and all keys then count as defaults.
    const bool loaded = g_key_file_load_from_file(
        file, (config / "glib-2.0/settings/keyfile").c_str(), G_KEY_FILE_NONE, nullptr);
    std::map<std::string, std::string> seen;
    for (const std::string& key : keys) {
        const auto [schema, name] = SchemaAndKey(key);
        // The keyfile names its groups by path: org.gnome.system.proxy.http loses its first 10
        // characters and becomes system/proxy/http.
        std::string group = schema.substr(std::string_view("org.gnome.").size());
        std::replace(group.begin(), group.end(), '.', '/');
        const bool set = loaded && g_key_file_has_key(file, group.c_str(), name.c_str(), nullptr);
        const ProcessResult got = RunProcess({"gsettings", "get", schema, name});
        EXPECT_EQ(got.exitCode, 0) << key;
        seen[key] = Trimmed(got.output) + (set ? "" : " (default)");
    }
    g_key_file_free(file);
    return seen;
}

// The value is in GVariant text form, so a string brings its own quotes and a number does not. A
// failed ASSERT leaves this function and not the test, so the caller carries on with the failure
// recorded.
void GSettingsSet(const std::string& key, const std::string& value)
{
    const auto [schema, name] = SchemaAndKey(key);
    ASSERT_EQ(RunProcess({"gsettings", "set", schema, name, value}).exitCode, 0) << key;
}

const Desktop Gnome{
    "gnome",
    "ubuntu:GNOME",
    {"org.gnome.system.proxy mode", "org.gnome.system.proxy ignore-hosts",
     "org.gnome.system.proxy.http host", "org.gnome.system.proxy.http port",
     "org.gnome.system.proxy.https host", "org.gnome.system.proxy.https port",
     "org.gnome.system.proxy.socks host", "org.gnome.system.proxy.socks port"},
    [](std::uint16_t port, const std::vector<std::string>& skipped) {
        const std::string p = std::to_string(port);
        return std::map<std::string, std::string>{
            {"org.gnome.system.proxy mode", "'manual'"},
            {"org.gnome.system.proxy ignore-hosts", "['" + Joined(skipped, "', '") + "']"},
            {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
            {"org.gnome.system.proxy.http port", p},
            {"org.gnome.system.proxy.https host", "'127.0.0.1'"},
            {"org.gnome.system.proxy.https port", p},
            {"org.gnome.system.proxy.socks host", "'127.0.0.1'"},
            {"org.gnome.system.proxy.socks port", p}};
    },
    [](const fs::path&) {
        // Some set by the user, the rest left at their defaults.
        GSettingsSet("org.gnome.system.proxy mode", "'auto'");
        GSettingsSet("org.gnome.system.proxy ignore-hosts", "['intranet.example', '10.0.0.0/8']");
        GSettingsSet("org.gnome.system.proxy.http host", "'corp.example'");
        GSettingsSet("org.gnome.system.proxy.http port", "3128");
        // An apostrophe, double quotes and a tab in one value, which has to come through the save
        // file and back with its quoting intact.
        GSettingsSet("org.gnome.system.proxy.socks host", "\"it's \\\"odd\\\"\\tname\"");
    },
    "org.gnome.system.proxy.http port",
    [] { GSettingsSet("org.gnome.system.proxy.http port", "9000"); },
    "9000",
    GnomeObserve,
};

// --- KDE: kioslaverc, read with kreadconfig5 ---

// Written by hand: odd spacing, a comment and an escape in the group, groups either side, and
// no line end at the very end.
const std::string HandWrittenKioslaverc = "# my proxy\n"
                                          "[$Version]\n"
                                          "update_info=kioslave.upd:remove-kde-2.x-settings\n"
                                          "\n"
                                          "[Proxy Settings]\n"
                                          "AuthMode=0\n"
                                          "ProxyType = 4\n"
                                          "; the office\n"
                                          "httpProxy=http://corp.example 3128\n"
                                          "NoProxyFor=intranet.example,\\s10.0.0.0/8\\\\x\n"
                                          "\n"
                                          "[Cache Settings]\n"
                                          "MaxCacheSize=5120";

std::map<std::string, std::string> KdeObserve(const std::vector<std::string>& keys,
                                              const fs::path& config)
{
    std::map<std::string, std::string> seen;
    for (const std::string& key : keys) {
        // A key that is not there comes back as the default given here, since an empty text could
        // be a real value.
        const ProcessResult got = RunProcess({"kreadconfig5", "--file", "kioslaverc", "--group",
                                              "Proxy Settings", "--key", key, "--default", Absent});
        EXPECT_EQ(got.exitCode, 0) << key;
        seen[key] = Trimmed(got.output);
    }
    // The raw bytes show whether spacing, comments and other groups survived. With no kioslaverc
    // this is <absent>, so in the defaults case a restore must take the file away again, not leave
    // an empty one.
    seen["file"] = ReadBytes(config / "kioslaverc");
    return seen;
}

// The hand-written file has ProxyType, httpProxy and NoProxyFor but not the other three keys, so a
// restore has to put some back and take others out.
const Desktop Kde{
    "kde",
    "KDE",
    {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ReversedException"},
    [](std::uint16_t port, const std::vector<std::string>& skipped) {
        const std::string p = std::to_string(port);
        return std::map<std::string, std::string>{{"ProxyType", "1"},
                                                  {"httpProxy", "http://127.0.0.1 " + p},
                                                  {"httpsProxy", "http://127.0.0.1 " + p},
                                                  {"socksProxy", "socks://127.0.0.1 " + p},
                                                  {"NoProxyFor", Joined(skipped, ",")},
                                                  {"ReversedException", "false"}};
    },
    [](const fs::path& config) { WriteBytes(config / "kioslaverc", HandWrittenKioslaverc); },
    "httpProxy",
    [] {
        ASSERT_EQ(RunProcess({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings",
                              "--key", "httpProxy", "http://changed.example 9000"})
                      .exitCode,
                  0);
    },
    "http://changed.example 9000",
    KdeObserve,
};

struct Case
{
    const Desktop* desktop;
    bool userSettings; // false: everything at its default (for KDE: no kioslaverc at all)
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.desktop->name << (c.userSettings ? " with the user's settings" : " at defaults");
}

// Gives suffixes such as gnome_UserSettings and kde_Defaults. They must differ from one another,
// and googletest accepts just letters, digits and underscores here.
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.desktop->name) +
           (info.param.userSettings ? "_UserSettings" : "_Defaults");
}

// A fresh HOME and XDG folders for each test, and no session bus: nothing reaches the
// developer's own desktop.
class TempHome : public testing::Test
{
protected:
    // Child processes inherit these variables, so the helper, gsettings and the KDE tools look in
    // the same folders. Neither the config nor the state folder is created here, which lets a test
    // take the existence of one as a sign that something was written.
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so the buffer must be writable and holds the real
        // name afterwards.
        std::string pattern = (fs::temp_directory_path() / "quillbox-sysproxy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("SAVE_FILE");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path Config() const { return root_ / "config"; }
    // Has to match where DefaultSaveFile points under the XDG_STATE_HOME set above, since the
    // helper uses that when SAVE_FILE is unset.
    fs::path SaveFile() const { return root_ / "state/quillbox/system-proxy.state"; }

    // Each step gets a process of its own, so the next one has just the settings and the save file
    // to go by. Exit code 0 is success, 1 a failure with its reason in the output, 2 wrong
    // arguments, and -1 that the helper did not start, was killed or ran out of time.
    static ProcessResult Helper(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{QUILLBOX_SYSTEMPROXY_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv);
    }

    fs::path root_;
};

class SystemProxySwitch : public TempHome, public testing::WithParamInterface<Case>
{
protected:
    void SetUp() override
    {
        // The base comes first: setUpUser writes through the environment it prepares, and would
        // otherwise reach the real home.
        TempHome::SetUp();
        ::setenv("XDG_CURRENT_DESKTOP", D().xdgCurrentDesktop, 1);
        if (GetParam().userSettings)
            D().setUpUser(Config());
        // Taken after the user's settings are in place and before any switch, so it is the state a
        // restore has to reach.
        before_ = Observe();
    }

    const Desktop& D() const { return *GetParam().desktop; }
    std::map<std::string, std::string> Observe() const { return D().observe(D().keys, Config()); }

    void Apply(std::uint16_t port, const Direct& direct)
    {
        const ProcessResult applied =
            Helper({"apply", "127.0.0.1", std::to_string(port), direct.text});
        ASSERT_EQ(applied.exitCode, 0) << applied.output;
        ExpectPointsAt(port, direct);
    }
    // Goes through the keys in ours() and so passes over the extra "file" entry, which has no
    // expected content. The save must exist by now, as a later process restores from it.
    void ExpectPointsAt(std::uint16_t port, const Direct& direct)
    {
        const auto seen = Observe();
        for (const auto& [key, value] : D().ours(port, direct.skipped))
            EXPECT_EQ(seen.at(key), value) << key;
        EXPECT_TRUE(fs::exists(SaveFile()));
    }
    // Takes a finished run, so one check serves both restore and restore-leftover. Values, default
    // marks and, for KDE, the file's bytes must equal before_. The save must be gone, or the next
    // start would find a leftover to put back.
    void ExpectAllBack(const ProcessResult& restored)
    {
        ASSERT_EQ(restored.exitCode, 0) << restored.output;
        EXPECT_EQ(Observe(), before_);
        EXPECT_FALSE(fs::exists(SaveFile()));
    }

    std::map<std::string, std::string> before_;
};

// The second round starts from what the first restore left, so anything wrongly left behind can
// show there too.
TEST_P(SystemProxySwitch, OnThenOffPutsEveryValueBack)
{
    for (const Direct* direct : {&SomeDirect, &NoDirect}) {
        SCOPED_TRACE(direct->text);
        Apply(Port, *direct);
        ExpectAllBack(Helper({"restore"}));
    }
}

// For GNOME the http port goes from 47711 to 9000 while the switch is on. Putting the earlier
// value back, 3128 in the case with user settings, would undo the user's own choice, so that key
// keeps 9000 and the others go back.
TEST_P(SystemProxySwitch, AValueTheUserChangedWhileOnStaysAsTheUserSetIt)
{
    Apply(Port, SomeDirect);
    D().userChanges();
    const ProcessResult restored = Helper({"restore"});
    ASSERT_EQ(restored.exitCode, 0) << restored.output;

    auto seen = Observe();
    EXPECT_EQ(seen.at(D().changedKey), D().changedValue);
    // The rest as before; the file as a whole was rewritten by the user's tool.
    for (auto* map : {&seen, &before_}) {
        map->erase(D().changedKey);
        // Erasing a name that is not in the map does nothing, so this works for GNOME too, which
        // has no such entry.
        map->erase("file");
    }
    EXPECT_EQ(seen, before_);
    EXPECT_FALSE(fs::exists(SaveFile()));
}

// SIGKILL gives the helper no chance to clean up, so the settings stay pointed at the port and the
// save on disk is what the next process restores from.
TEST_P(SystemProxySwitch, AfterAKillTheNextStartPutsEveryValueBack)
{
    {
        RunningProcess program({QUILLBOX_SYSTEMPROXY_HELPER, "apply-and-wait", "127.0.0.1",
                                std::to_string(Port), SomeDirect.text});
        // The helper prints this after Apply has returned, so the kill cannot land halfway through
        // the switch.
        ASSERT_NE(program.ReadUntil("applied", std::chrono::seconds(20)).find("applied"),
                  std::string::npos);
        program.Kill();
    }
    ExpectPointsAt(Port, SomeDirect);
    ExpectAllBack(Helper({"restore-leftover"}));
}

// The second time with other direct entries, as after an edit of [gateway] direct.
TEST_P(SystemProxySwitch, OnTwiceThenOffPutsTheOriginalsBack)
{
    // The second switch finds port 47711 and nine skipped entries in the store, which are the
    // program's own values. Were they saved as the user's, the restore would bring back 47711
    // instead of what before_ holds.
    Apply(Port, SomeDirect);
    Apply(OtherPort, NoDirect);
    ExpectAllBack(Helper({"restore"}));
}

// Without a save there would be no way back, so Apply has to fail, give a reason and leave the
// settings as they were.
TEST_P(SystemProxySwitch, WhenTheSaveCannotBeWrittenNothingChanges)
{
    // Not there to read, and no folder can be made for it.
    ::setenv("SAVE_FILE", "/proc/quillbox-nowhere/system-proxy.state", 1);
    const ProcessResult applied =
        Helper({"apply", "127.0.0.1", std::to_string(Port), SomeDirect.text});
    ::unsetenv("SAVE_FILE");
    EXPECT_EQ(applied.exitCode, 1);
    EXPECT_FALSE(applied.output.empty());
    EXPECT_EQ(Observe(), before_);
}

// Having no save to restore counts as success. For KDE at its defaults the unchanged view also
// means that no kioslaverc was created.
TEST_P(SystemProxySwitch, OffWithoutOnChangesNothing)
{
    const ProcessResult restored = Helper({"restore-leftover"});
    ASSERT_EQ(restored.exitCode, 0) << restored.output;
    EXPECT_EQ(Observe(), before_);
}

// Six tests by four cases, 24 in all, with names such as
// Desktops/SystemProxySwitch.OffWithoutOnChangesNothing/kde_Defaults.
INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxySwitch,
                         testing::Values(Case{&Gnome, true}, Case{&Gnome, false}, Case{&Kde, true},
                                         Case{&Kde, false}),
                         CaseName);

// The variable is a colon-separated list in which one known name is enough: ubuntu:GNOME matches
// by its second part. Names are compared whole and without regard to case, so mate counts and
// GNOMEISH does not. An empty variable, or :: with nothing but empty parts, is Other.
TEST(DetectDesktop, FamiliesFromTheVariable)
{
    const struct
    {
        const char* variable;
        DesktopFamily family;
    } cases[] = {
        {"GNOME", DesktopFamily::Gnome},
        {"ubuntu:GNOME", DesktopFamily::Gnome},
        {"gnome-classic:GNOME", DesktopFamily::Gnome},
        {"X-Cinnamon", DesktopFamily::Gnome},
        {"Cinnamon", DesktopFamily::Gnome},
        {"Budgie:GNOME", DesktopFamily::Gnome},
        {"Unity", DesktopFamily::Gnome},
        {"MATE", DesktopFamily::Gnome},
        {"mate", DesktopFamily::Gnome},
        {"KDE", DesktopFamily::Kde},
        {"kde", DesktopFamily::Kde},
        {"XFCE", DesktopFamily::Other},
        {"LXQt", DesktopFamily::Other},
        {"sway", DesktopFamily::Other},
        {"", DesktopFamily::Other},
        {"GNOMEISH", DesktopFamily::Other},
        {"::", DesktopFamily::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(systemproxy::DetectDesktop(c.variable), c.family) << c.variable;
}

// Uses the class directly, without the helper. Apply has to refuse by itself, in the same words as
// Available, as a caller may not have asked first.
TEST_F(TempHome, OtherDesktopsAreNotAvailableAndChangeNothing)
{
    const struct
    {
        const char* variable;
        // With an empty variable there is no desktop name to give, so the Chinese word for desktop
        // is looked for instead.
        const char* inReason;
    } cases[] = {{"XFCE", "XFCE"}, {"", "桌面"}};
    for (const auto& c : cases) {
        systemproxy::SystemProxy proxy(systemproxy::DetectDesktop(c.variable), c.variable,
                                       SaveFile());
        std::string whyNot;
        EXPECT_FALSE(proxy.Available(whyNot));
        EXPECT_NE(whyNot.find(c.inReason), std::string::npos) << whyNot;
        std::string error;
        EXPECT_FALSE(proxy.Apply("127.0.0.1", Port, SomeDirect.skipped, error));
        EXPECT_EQ(error, whyNot);
        EXPECT_FALSE(fs::exists(SaveFile()));
        EXPECT_FALSE(fs::exists(Config()));
    }
}

// Runs in the helper because GSettings loads its default schemas once per process, so the changed
// search path needs a fresh one.
TEST_F(TempHome, GnomeWithoutTheSchemaIsNotAvailable)
{
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "no-schemas").c_str(), 1);
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
    const ProcessResult available = Helper({"available"});
    EXPECT_EQ(available.exitCode, 1);
    EXPECT_NE(available.output.find("gsettings-desktop-schemas"), std::string::npos)
        << available.output;
    const ProcessResult applied = Helper({"apply", "127.0.0.1", std::to_string(Port)});
    EXPECT_EQ(applied.exitCode, 1);
    EXPECT_EQ(applied.output, available.output);
    EXPECT_FALSE(fs::exists(SaveFile()));
    EXPECT_FALSE(fs::exists(Config()));
}

// GSettings comes with the desktop proxy module: without it, GNOME's setting is not available,
// the reason says so, and nothing is changed.
TEST_F(TempHome, GnomeWithoutTheDesktopModuleIsNotAvailable)
{
    // The override holds for the whole process, so it is taken back at the end. The checks between
    // are EXPECTs, which do not leave the test when they fail, so the last line is still reached.
    systemproxy::OverrideDesktopModuleForTesting(root_ / "missing" / "quillbox-desktop-proxy.so");
    systemproxy::SystemProxy proxy(systemproxy::DesktopFamily::Gnome, "GNOME", SaveFile());
    std::string whyNot;
    EXPECT_FALSE(proxy.Available(whyNot));
    EXPECT_NE(whyNot.find("缺少桌面代理模块"), std::string::npos) << whyNot;
    EXPECT_NE(whyNot.find("missing/quillbox-desktop-proxy.so"), std::string::npos) << whyNot;
    std::string error;
    EXPECT_FALSE(proxy.Apply("127.0.0.1", Port, SomeDirect.skipped, error));
    EXPECT_EQ(error, whyNot);
    EXPECT_FALSE(fs::exists(SaveFile()));
    systemproxy::OverrideDesktopModuleForTesting(std::nullopt);
}

TEST(TerminalProxyExports, TheLineAndWhatTheShellMakesOfIt)
{
    const struct
    {
        const char* host;
        const char* line;
        const char* address; // as the shell's variables hold it
    } cases[] = {
        {"127.0.0.1",
         "export http_proxy=http://127.0.0.1:7890 https_proxy=http://127.0.0.1:7890 "
         "all_proxy=socks5h://127.0.0.1:7890 no_proxy=localhost,127.0.0.0/8,::1",
         "127.0.0.1:7890"},
        {"::1",
         "export http_proxy='http://[::1]:7890' https_proxy='http://[::1]:7890' "
         "all_proxy='socks5h://[::1]:7890' no_proxy=localhost,127.0.0.0/8,::1",
         "[::1]:7890"},
    };
    for (const auto& c : cases) {
        const std::string line = systemproxy::TerminalProxyExports(c.host, 7890);
        EXPECT_EQ(line, c.line);
        // A file named like the address must not be globbed into it.
        const fs::path folder = fs::temp_directory_path();
        // The steps are joined with &&, so a failing cd or export shows as a non-zero exit code.
        // The bars between the four values keep an empty one visible.
        const ProcessResult shell =
            RunProcess({"sh", "-c",
                        "cd " + folder.string() + " && " + line +
                            " && printf '%s|%s|%s|%s' \"$http_proxy\" \"$https_proxy\" "
                            "\"$all_proxy\" \"$no_proxy\""});
        ASSERT_EQ(shell.exitCode, 0);
        const std::string a = c.address;
        EXPECT_EQ(shell.output, "http://" + a + "|http://" + a + "|socks5h://" + a +
                                    "|localhost,127.0.0.0/8,::1");
    }
}

// The values hold what a line-based text format could trip over: tabs, line ends, backslashes,
// outer blanks and quotes. The backslash before s in the first one must come back as those two
// characters and not be read as an escape.
TEST(SaveFile, AnyBytesComeBackExactly)
{
    systemproxy::SavedSettings saved;
    saved.backend = "kde";
    saved.values = {{"a", "tab\there\\s back\\slash", "ours"},
                    {"b", std::nullopt, "line\nbreak\r"},
                    {"c", "", ""},
                    {"key with blanks", "  padded  ", "'quoted' \"double\" 中文"}};
    const std::string text = systemproxy::FormatSaved(saved);
    const auto parsed = systemproxy::ParseSaved(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->backend, saved.backend);
    ASSERT_EQ(parsed->values.size(), saved.values.size());
    for (std::size_t i = 0; i < saved.values.size(); ++i) {
        EXPECT_EQ(parsed->values[i].key, saved.values[i].key);
        // Compared as optionals, so b, which had no earlier value, stays distinct from c, whose
        // earlier value was empty.
        EXPECT_EQ(parsed->values[i].before, saved.values[i].before);
        EXPECT_EQ(parsed->values[i].ours, saved.values[i].ours);
    }
    // Cut short, it is not taken for a smaller save.
    EXPECT_FALSE(systemproxy::ParseSaved(text.substr(0, text.size() - 3)));
    EXPECT_FALSE(systemproxy::ParseSaved("backend\tkde\n"));
}

} // namespace

namespace {

// A session bus of the test's own, and a listener for KIO's reload signal on it.
class PrivateBus
{
public:
    // WriteConfig runs while the arguments are put together, so the file is there before the
    // daemon starts. --nofork keeps the daemon a direct child, which the SIGKILL from
    // RunningProcess then reaches. A constructor has no result, so a failed step returns early
    // with connection_ null and Connected() tells the caller.
    explicit PrivateBus(const fs::path& socket)
        : daemon_({"dbus-daemon", "--config-file=" + WriteConfig(socket).string(), "--nofork",
                   "--print-address=1"})
    {
        const std::string address = daemon_.ReadUntil("\n", std::chrono::seconds(20));
        if (address.find("unix:") == std::string::npos)
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Connects asynchronously, so the loop below can give up after 20 seconds; the callback
        // runs inside that loop. MESSAGE_BUS_CONNECTION adds the Hello a bus expects first.
        g_dbus_connection_new_for_address(
            Trimmed(address).c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer self) {
                static_cast<PrivateBus*>(self)->connection_ =
                    g_dbus_connection_new_for_address_finish(result, nullptr);
            },
            this);
        while (!connection_ && std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, FALSE);
        if (!connection_)
            return;
        // No sender is named, since the helper's bus name is not known beforehand. The handler
        // runs when Signals() iterates the main context, on the same thread, so signals_ needs no
        // lock.
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
            "/KIO/Scheduler", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer self) {
                gchar* printed = g_variant_print(parameters, TRUE);
                static_cast<PrivateBus*>(self)->signals_.push_back(printed);
                g_free(printed);
            },
            this, nullptr);
        // A round trip, so the bus has the match rule before anyone sends.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }
    ~PrivateBus()
    {
        // Members are destroyed after this body, so the connection is given up while the daemon
        // still runs, and the daemon is killed afterwards.
        if (connection_) {
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
            g_object_unref(connection_);
        }
    }

    bool Connected() const { return connection_ != nullptr; }

    // A bus of the session kind on `socket` that lets anyone send anything.
    static fs::path WriteConfig(const fs::path& socket)
    {
        const fs::path config = socket.parent_path() / "bus.conf";
        WriteBytes(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path=" +
                               socket.string() +
                               "</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n");
        return config;
    }

    // The signals' arguments seen so far, after waiting up to `limit` for `count` of them.
    const std::vector<std::string>& Signals(std::size_t count, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (signals_.size() < count && std::chrono::steady_clock::now() < until) {
            // A round that dispatched nothing is followed by a 2 ms pause, so waiting does not
            // keep a core busy.
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(2000);
        }
        return signals_;
    }

private:
    RunningProcess daemon_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::vector<std::string> signals_;
};

} // namespace

// There are two ways to find the session bus. Each gets a bus of its own with the other variable
// unset, so one cannot stand in for the other.
TEST_F(TempHome, KdeIsToldToReadItsSettingsAgainOnTheSessionBus)
{
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    const struct
    {
        const char* how;
        bool throughRuntimeDir; // $XDG_RUNTIME_DIR/bus, as systemd sets it up
    } cases[] = {{"DBUS_SESSION_BUS_ADDRESS", false}, {"XDG_RUNTIME_DIR", true}};
    for (const auto& c : cases) {
        const fs::path runtime = root_ / (std::string("run-") + c.how);
        fs::create_directories(runtime);
        PrivateBus bus(runtime / "bus");
        ASSERT_TRUE(bus.Connected()) << c.how;
        if (c.throughRuntimeDir) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        } else {
            ::setenv("DBUS_SESSION_BUS_ADDRESS",
                     ("unix:path=" + (runtime / "bus").string()).c_str(), 1);
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        ASSERT_EQ(Helper({"apply", "127.0.0.1", std::to_string(Port)}).exitCode, 0) << c.how;
        ASSERT_EQ(Helper({"restore"}).exitCode, 0) << c.how;
        // One signal from apply and one from restore; a single empty string as argument prints as
        // ('',).
        EXPECT_EQ(bus.Signals(2, std::chrono::seconds(20)),
                  (std::vector<std::string>{"('',)", "('',)"}))
            << c.how;
    }
}

// The kernel completes the connection from the listen backlog without an accept, so the helper
// gets a peer that never replies. RunProcess would kill it after 20 seconds and report -1, so exit
// code 0 also shows that it stopped waiting by itself.
TEST_F(TempHome, ABusThatNeverAnswersDoesNotHoldItUp)
{
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    // Listens, so the connection is made, but never says a word.
    const fs::path socketPath = root_ / "silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath.string()).c_str(), 1);

    const ProcessResult applied = Helper({"apply", "127.0.0.1", std::to_string(Port)});
    EXPECT_EQ(applied.exitCode, 0) << applied.output;
    // The bus gave no answer, yet the setting itself must be in the file.
    EXPECT_NE(ReadBytes(Config() / "kioslaverc").find("ProxyType=1"), std::string::npos);
    ::close(listener);
}

// The save records its backend, and the restore has to go by that and not by XDG_CURRENT_DESKTOP;
// otherwise the KDE file would stay pointed at the port.
TEST_F(TempHome, TheLeftoverIsPutBackByTheDesktopThatLeftIt)
{
    // Switched on in a KDE session that was then killed; the next start is in GNOME.
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    WriteBytes(Config() / "kioslaverc", HandWrittenKioslaverc);
    ASSERT_EQ(Helper({"apply", "127.0.0.1", std::to_string(Port)}).exitCode, 0);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    const ProcessResult restored = Helper({"restore-leftover"});
    ASSERT_EQ(restored.exitCode, 0) << restored.output;
    EXPECT_EQ(ReadBytes(Config() / "kioslaverc"), HandWrittenKioslaverc);
    EXPECT_FALSE(fs::exists(SaveFile()));
}

// One bad value must not stop the rest. The host goes back to 'corp.example', the mode, which was
// not set before, returns to its default, and the port keeps the program's 47711. The run still
// ends with 1 and names the key that stayed.
TEST_F(TempHome, AValueThatCannotGoBackLeavesTheOthersGoingBack)
{
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    GSettingsSet("org.gnome.system.proxy.http host", "'corp.example'");
    GSettingsSet("org.gnome.system.proxy.http port", "3128");
    ASSERT_EQ(Helper({"apply", "127.0.0.1", std::to_string(Port)}).exitCode, 0);

    // The saved port spoilt: not a number the schema takes.
    auto saved = systemproxy::ParseSaved(ReadBytes(SaveFile()));
    ASSERT_TRUE(saved);
    for (systemproxy::SavedValue& value : saved->values) {
        // The save as a whole stays well formed, so the failure comes from this single key and not
        // from reading the file.
        if (value.key == "org.gnome.system.proxy.http port")
            value.before = "'three'";
    }
    WriteBytes(SaveFile(), systemproxy::FormatSaved(*saved));

    const ProcessResult restored = Helper({"restore"});
    EXPECT_EQ(restored.exitCode, 1);
    EXPECT_NE(restored.output.find("org.gnome.system.proxy.http port"), std::string::npos)
        << restored.output;
    const auto seen = GnomeObserve(Gnome.keys, Config());
    EXPECT_EQ(seen.at("org.gnome.system.proxy.http host"), "'corp.example'");
    EXPECT_EQ(seen.at("org.gnome.system.proxy mode"), "'none' (default)");
    EXPECT_EQ(seen.at("org.gnome.system.proxy.http port"), std::to_string(Port));
    // Trying again would fail the same way.
    EXPECT_FALSE(fs::exists(SaveFile()));
}
