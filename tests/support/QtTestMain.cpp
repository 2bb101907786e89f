// main() for the widget tests: a fresh HOME and XDG folders in a temporary folder (with no list
// sources), the program's application object, then every test.
#include "Application.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path MakeTemporaryHome()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillbox-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    const std::filesystem::path home(pattern);
    for (const char* sub : {"config", "data", "cache", "state", "runtime", "Desktop"})
        std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    // The desktop's proxy settings are never the developer's own: GSettings keeps them in a file
    // under XDG_CONFIG_HOME, and no desktop is named unless a test names one.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    // No list sources unless a test gives its own: the defaults name public lists, and tests
    // never reach beyond loopback.
    std::filesystem::create_directories(home / "config" / "quillbox");
    std::ofstream(home / "config" / "quillbox" / "sources.txt") << "# no sources in the tests\n";
    return home;
}

} // namespace

int main(int argc, char** argv)
{
    // Widget tests never need a display; test discovery runs without CTest's environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::filesystem::path home = MakeTemporaryHome();
    int result = 0;
    {
        Application application(argc, argv);
        application.SetTitle(QStringLiteral("晨星效率工坊"));
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
