// Where the files the user edits live: $XDG_CONFIG_HOME/quillbox, ~/.config/quillbox without it;
// what the program keeps for itself between runs: $XDG_STATE_HOME/quillbox,
// ~/.local/state/quillbox.
#pragma once

#include <filesystem>

namespace userconfig {

std::filesystem::path ConfigFolder();
std::filesystem::path SourcesPath();  // sources.txt
std::filesystem::path SettingsPath(); // quillbox.conf

std::filesystem::path StateFolder();

// An XDG base folder: $variable when it holds an absolute path, else fallbackInHome under HOME
// ("XDG_CONFIG_HOME", ".config" gives ~/.config).
std::filesystem::path XdgBaseFolder(const char* variable,
                                    const std::filesystem::path& fallbackInHome);
std::filesystem::path GatewayPoolPath();   // gateway-pool.txt
std::filesystem::path SourceResultsPath(); // source-results.txt
std::filesystem::path OwnCountryPath();    // own-country.txt

} // namespace userconfig
