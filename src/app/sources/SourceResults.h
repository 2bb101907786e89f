// Each source's last result, kept between runs in $XDG_STATE_HOME/quillbox/source-results.txt, so
// that 列表来源 shows what the last fetch gave (and when) before the first 一键获取 of a run. The
// file is read the first time a result is asked for or recorded, and written atomically. No Qt.
#pragma once

#include "SourceOutcome.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class SourceResults
{
public:
    explicit SourceResults(std::filesystem::path file);

    // The last result of a source, by its address as sources.txt has it.
    SourceOutcome Last(const std::string& address);
    void Record(const std::string& address, SourceOutcome outcome);
    // Writes the results of these addresses (the sources the file still names); the rest are
    // forgotten. On failure the file stays as it was and error says why.
    bool Save(const std::vector<std::string>& addresses, std::string& error);

private:
    void LoadOnce();

    std::filesystem::path file_;
    bool loaded_ = false;
    std::map<std::string, SourceOutcome> outcomes_;
};

// The file's text: a comment line, then one line per result, tab-separated; lines that do not
// read are left out.
std::string SourceResultsBytes(const std::map<std::string, SourceOutcome>& outcomes);
std::map<std::string, SourceOutcome> SourceResultsFromBytes(std::string_view bytes);
