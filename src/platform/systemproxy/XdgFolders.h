// The XDG base folders, read from the environment at each call.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace systemproxy {

// $`variable` when it holds an absolute path, otherwise $HOME/`fallback`.
inline std::filesystem::path XdgFolder(const char* variable, const char* fallback)
{
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / fallback;
}

} // namespace systemproxy
