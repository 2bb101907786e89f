// The desktop's settings as they were before we pointed it at the gateway: one backend's keys,
// each with its value before (or none: not set by the user) and the value we set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace systemproxy {

struct SavedValue
{
    std::string key;
    std::optional<std::string> before;
    std::string ours;
};

struct SavedSettings
{
    std::string backend;
    std::vector<SavedValue> values;

    const SavedValue* Find(const std::string& key) const;
};

// A text file, one value a line, each field escaped so that any bytes come back exactly.
std::string FormatSaved(const SavedSettings& saved);
std::optional<SavedSettings> ParseSaved(std::string_view text);

enum class LoadOutcome
{
    Loaded,
    Missing,
    Failed, // unreadable or not ours: `error` says why
};
LoadOutcome LoadSaved(const std::filesystem::path& path, SavedSettings& saved, std::string& error);

} // namespace systemproxy
