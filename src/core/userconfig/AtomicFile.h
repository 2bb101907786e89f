// Reading and replacing the files the user edits, so that a crash or a full disk never leaves a
// half-written one behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace userconfig {

enum class ReadOutcome
{
    Read,
    Missing, // no file of that name
    Failed,
};

// The whole file as bytes. On Failed, `error` says why (user-facing text).
ReadOutcome ReadWholeFile(const std::filesystem::path& path, std::string& bytes,
                          std::string& error);

enum class Replace
{
    Always,
    OnlyIfMissing, // never replaces an existing file, even an empty one
};

// Writes `bytes` to a new file beside `path` (mode 0600), flushes it to disk and renames it into
// place; the folder is created (0700) when missing. A symbolic link at `path` is followed, so a
// link into a dotfiles folder stays a link. On failure the file at `path` is left as it was and
// `error` says why. With Replace::OnlyIfMissing, an existing file makes it fail with
// `*existed` set to true.
[[nodiscard]] bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                       std::string& error, Replace replace = Replace::Always,
                                       bool* existed = nullptr);

} // namespace userconfig
