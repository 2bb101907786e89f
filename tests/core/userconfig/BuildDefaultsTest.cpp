// Built against a QuillboxSettings.h made for other build settings (see CMakeLists.txt): what
// the check address and its text default to when the build gives them, and when it does not.
#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "SettingsFile.h"

using namespace userconfig;

using BuildDefaultsTest = ConfigHome;

TEST_F(BuildDefaultsTest, ChecksDefaultToTheBuildSettings)
{
    WriteBytes(SettingsPath(), "[check]\nurl = not an address\ntimeout = 3\n");
    SettingsFile file;
    std::string error;
    ASSERT_TRUE(file.Load(SettingsPath(), error)) << error;
    EXPECT_EQ(file.Values().check.url, QUILLBOX_TEST_URL);
    EXPECT_EQ(file.Values().check.expect, QUILLBOX_TEST_EXPECT);
    EXPECT_EQ(file.Values().check.timeout, 3);
    ASSERT_EQ(file.Warnings().size(), 1u);
    EXPECT_EQ(file.Warnings()[0].defaultValue, QUILLBOX_TEST_URL);
}
