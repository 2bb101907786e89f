// The addresses a user types: web addresses of proxy lists and of the check, and local files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace userconfig {

// Why `url` is no usable http:// or https:// address (scheme, non-empty host, port 1-65535; path
// and query allowed), as a short user-facing text; empty when it is fine.
std::string WebAddressProblem(std::string_view url);

enum class FileCheck
{
    SyntaxOnly, // on load: a list file may come and go between runs
    OnDisk,     // as typed into a dialog: the file has to be there and readable
};

// Why `location` is no usable list location (a web address, an absolute path or a file://
// address); empty when it is fine.
std::string LocationProblem(std::string_view location, FileCheck check = FileCheck::OnDisk);

// The local file a location names (an absolute path, or a file:// address decoded); nullopt for
// a web address or anything unusable.
std::optional<std::filesystem::path> LocalFileOf(std::string_view location);

} // namespace userconfig
