// A fresh temporary folder as XDG_CONFIG_HOME for each test, removed afterwards; with
// ConfigAndStateHome, its "state" folder as XDG_STATE_HOME too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// Only the temporary root is created here; "config" below it is just a name in the environment
// until a test writes there, for example through WriteBytes, which makes the parent folders. The
// environment belongs to the whole process, so the previous value is kept and put back in
// TearDown.
class ConfigHome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillbox-userconfig-XXXXXX").string();
        // mkdtemp replaces the six X in place, so pattern must be writable and afterwards holds
        // the real folder name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Copied because a later setenv may invalidate getenv's pointer; the optional keeps
        // "unset" apart from "set but empty".
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            oldXdg_ = old;
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    void TearDown() override
    {
        if (oldXdg_)
            ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& Root() const { return root_; }

    static std::string ReadBytes(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void WriteBytes(const std::filesystem::path& path, const std::string& bytes)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static unsigned ModeOf(const std::filesystem::path& path)
    {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
        // becomes 0600.
        return st.st_mode & 07777;
    }
    // What the folder holds besides `keep`: a failed write must leave no temporary file.
    static std::vector<std::string> OthersIn(const std::filesystem::path& folder,
                                             const std::string& keep)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename() != keep)
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path root_;
    std::optional<std::string> oldXdg_;
};

class ConfigAndStateHome : public ConfigHome
{
protected:
    void SetUp() override
    {
        // The base goes first, since Root() is empty until it has run.
        ConfigHome::SetUp();
        if (const char* old = std::getenv("XDG_STATE_HOME"))
            oldState_ = old;
        ::setenv("XDG_STATE_HOME", (Root() / "state").c_str(), 1);
    }
    void TearDown() override
    {
        if (oldState_)
            ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        ConfigHome::TearDown();
    }

private:
    std::optional<std::string> oldState_;
};
