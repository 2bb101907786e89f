// A source's address as sources.txt and the 列表来源 dialog hold it: one location, or
// alternatives separated by " | " that are tried in order until one answers (a list and its
// mirrors). An alternative that starts with '#' is kept in the text but not tried.
#pragma once

#include "Locations.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace userconfig {

// The locations to try, in order: the alternatives that are not commented out, trimmed. An
// address of one location gives that location, whatever it holds.
std::vector<std::string> AlternativesOf(std::string_view address);

// Why `address` is no usable source address; empty when it is fine. With alternatives, each
// one that is tried is checked and the first bad one is named by its number; at least one has to
// be tried.
std::string AddressProblem(std::string_view address, FileCheck check = FileCheck::OnDisk);

// The jsDelivr mirror of a file on raw.githubusercontent.com/OWNER/REPO/BRANCH/PATH:
// https://cdn.jsdelivr.net/gh/OWNER/REPO@BRANCH/PATH. Nullopt for any other address.
std::optional<std::string> GitHubMirrorOf(std::string_view url);

} // namespace userconfig
