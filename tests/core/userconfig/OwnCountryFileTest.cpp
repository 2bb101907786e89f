// The user's own country as the last check found it: kept, read back, and never replaced by
// something that is no country code.
#include "OwnCountryFile.h"

#include "ConfigHome.h"

namespace {

using OwnCountryFileTest = ConfigHome;

TEST_F(OwnCountryFileTest, KeepsTheLastCodeFoundAndReadsNothingElse)
{
    const std::filesystem::path path = Root() / "state" / "own-country.txt";
    EXPECT_EQ(userconfig::LoadOwnCountry(path), ""); // no check has found it yet
    std::string error;
    ASSERT_TRUE(userconfig::SaveOwnCountry(path, "cn", error)) << error;
    EXPECT_EQ(ReadBytes(path), "CN\n");
    EXPECT_EQ(userconfig::LoadOwnCountry(path), "CN");
    EXPECT_EQ(ModeOf(path), 0600u);

    EXPECT_FALSE(userconfig::SaveOwnCountry(path, "", error));
    EXPECT_FALSE(userconfig::SaveOwnCountry(path, "CHN", error));
    EXPECT_EQ(userconfig::LoadOwnCountry(path), "CN");

    for (const char* bytes : {"JP\r\n", " jp \n# later lines do not count\n"}) {
        WriteBytes(path, bytes);
        EXPECT_EQ(userconfig::LoadOwnCountry(path), "JP") << bytes;
    }
    for (const char* bytes : {"", "Japan\n", "\nJP\n"}) {
        WriteBytes(path, bytes);
        EXPECT_EQ(userconfig::LoadOwnCountry(path), "") << bytes;
    }
}

} // namespace
