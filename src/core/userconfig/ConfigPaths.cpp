/*
 * Works out each path from an XDG variable when that is usable, and otherwise from the home
 * folder. The paths are only computed: nothing is created or looked for on disk. The environment
 * is read on each call, so nothing is remembered between calls.
 */
#include "ConfigPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace userconfig {
namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset. The user database is asked next, and the root folder stands in
// when that has no entry for the user.
fs::path HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

} // namespace

// A relative XDG_*_HOME is invalid by the XDG base directory rules and is ignored.
fs::path XdgBaseFolder(const char* variable, const fs::path& fallbackInHome)
{
    const char* xdg = std::getenv(variable);
    return (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg)
                                                        : HomeFolder() / fallbackInHome;
}

fs::path ConfigFolder()
{
    return XdgBaseFolder("XDG_CONFIG_HOME", ".config") / "quillbox";
}

fs::path StateFolder()
{
    return XdgBaseFolder("XDG_STATE_HOME", fs::path(".local") / "state") / "quillbox";
}

fs::path GatewayPoolPath()
{
    return StateFolder() / "gateway-pool.txt";
}

fs::path SourceResultsPath()
{
    return StateFolder() / "source-results.txt";
}

fs::path OwnCountryPath()
{
    return StateFolder() / "own-country.txt";
}

fs::path SourcesPath()
{
    return ConfigFolder() / "sources.txt";
}

fs::path SettingsPath()
{
    return ConfigFolder() / "quillbox.conf";
}

} // namespace userconfig
