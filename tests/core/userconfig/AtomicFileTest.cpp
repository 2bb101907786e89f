#include "AtomicFile.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "FileSizeLimit.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace userconfig;
namespace fs = std::filesystem;

using AtomicFileTest = ConfigHome;

TEST_F(AtomicFileTest, ConfigFolderFollowsXdgConfigHome)
{
    EXPECT_EQ(SourcesPath(), Root() / "config" / "quillbox" / "sources.txt");
    EXPECT_EQ(SettingsPath(), Root() / "config" / "quillbox" / "quillbox.conf");

    // Unset or relative (invalid by the XDG rules): ~/.config.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", Root().c_str(), 1);
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative/config", ""}) {
        if (xdg)
            ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(ConfigFolder(), Root() / ".config" / "quillbox") << (xdg ? xdg : "(unset)");
    }
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(AtomicFileTest, NewFileIs0600InFolders0700)
{
    const mode_t oldMask = ::umask(0); // the modes must not depend on a lenient umask
    const fs::path path = SettingsPath();
    std::string error;
    const bool written = WriteFileAtomically(path, "a = 1\n", error);
    ::umask(oldMask);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(ReadBytes(path), "a = 1\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(Root() / "config"), 0700u);
}

TEST_F(AtomicFileTest, ReplacingAReadableFileMakesIt0600AndLeavesNoTemporary)
{
    const fs::path path = Root() / "sources.txt";
    WriteBytes(path, "old\n");
    ::chmod(path.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "new\n", error)) << error;
    EXPECT_EQ(ReadBytes(path), "new\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_TRUE(OthersIn(Root(), "sources.txt").empty());
}

TEST_F(AtomicFileTest, SymbolicLinkStaysALink)
{
    const fs::path real = Root() / "dotfiles" / "quillbox.conf";
    WriteBytes(real, "old\n");
    const fs::path link = Root() / "quillbox.conf";
    fs::create_symlink(real, link);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(link, "new\n", error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadBytes(real), "new\n");
}

TEST_F(AtomicFileTest, PathUnderARegularFileFailsWithTheReason)
{
    WriteBytes(Root() / "plain", "not a folder\n");
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(Root() / "plain" / "quillbox" / "sources.txt", "x", error));
    EXPECT_NE(error.find((Root() / "plain").string()), std::string::npos) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(Root() / "plain"), "not a folder\n");
}

// A write that breaks off half-way (here: the file size limit, which binds root too).
TEST_F(AtomicFileTest, WriteBrokenOffLeavesTheOldFile)
{
    const fs::path path = Root() / "quillbox.conf";
    WriteBytes(path, "[check]\ntimeout = 7\n");
    std::string error;
    bool written = false;
    {
        const FileSizeLimit limit(true, 8);
        written = WriteFileAtomically(path, std::string(4096, 'x'), error);
    }

    EXPECT_FALSE(written);
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(path), "[check]\ntimeout = 7\n");
    EXPECT_TRUE(OthersIn(Root(), "quillbox.conf").empty());
}

TEST_F(AtomicFileTest, OnlyIfMissingNeverReplacesAFileEvenAnEmptyOne)
{
    const fs::path path = Root() / "sources.txt";
    WriteBytes(path, "");
    std::string error;
    bool existed = false;
    EXPECT_FALSE(WriteFileAtomically(path, "defaults\n", error, Replace::OnlyIfMissing, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(ReadBytes(path), "");
    EXPECT_TRUE(OthersIn(Root(), "sources.txt").empty());

    fs::remove(path);
    ASSERT_TRUE(WriteFileAtomically(path, "defaults\n", error, Replace::OnlyIfMissing, &existed))
        << error;
    EXPECT_FALSE(existed);
    EXPECT_EQ(ReadBytes(path), "defaults\n");
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(AtomicFileTest, ReadTellsMissingFromUnreadable)
{
    std::string bytes;
    std::string error;
    EXPECT_EQ(ReadWholeFile(Root() / "none", bytes, error), ReadOutcome::Missing);
    EXPECT_EQ(ReadWholeFile(Root(), bytes, error), ReadOutcome::Failed); // a folder
    EXPECT_FALSE(error.empty());
    const std::string binary("a\0b\r\n\xEF\xBB\xBF", 7);
    WriteBytes(Root() / "f", binary);
    EXPECT_EQ(ReadWholeFile(Root() / "f", bytes, error), ReadOutcome::Read);
    EXPECT_EQ(bytes, binary);
}
