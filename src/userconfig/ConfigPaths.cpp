#include "ConfigPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace userconfig {
namespace fs = std::filesystem;

namespace {

fs::path HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

} // namespace

fs::path ConfigFolder()
{
    // A relative XDG_CONFIG_HOME is invalid by the XDG base directory rules and is ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path base =
        (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg) : HomeFolder() / ".config";
    return base / "quillbox";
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
