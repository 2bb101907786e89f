// Where the files the user edits live: $XDG_CONFIG_HOME/quillbox, ~/.config/quillbox without it.
#pragma once

#include <filesystem>

namespace userconfig {

std::filesystem::path ConfigFolder();
std::filesystem::path SourcesPath();  // sources.txt
std::filesystem::path SettingsPath(); // quillbox.conf

} // namespace userconfig
