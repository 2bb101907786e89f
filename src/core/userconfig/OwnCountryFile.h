// The user's own country, as the judge last saw the user's address (the check asks it once
// without a proxy): what [gateway] direct_countries = own stands for. Kept in
// $XDG_STATE_HOME/quillbox/own-country.txt, one ISO code.
#pragma once

#include <filesystem>
#include <string>

namespace userconfig {

// The code kept there ("CN"), or "" when no check has found it yet or the file does not read.
std::string LoadOwnCountry(const std::filesystem::path& path);
// Keeps code (two letters, any case); false with error when it could not be written or is no
// code. An unchanged code writes nothing.
[[nodiscard]] bool SaveOwnCountry(const std::filesystem::path& path, const std::string& code,
                                  std::string& error);

} // namespace userconfig
