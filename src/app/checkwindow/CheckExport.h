// The text forms in which proxies leave the program: clipboard lines, the .txt and the .csv
// export. No Qt here. Every line, the last one too, ends in "\n", the line end that programs on
// Linux read.
#pragma once

#include "ProxyEntry.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "203.0.113.5:1081\n" per entry.
std::string HostPortLines(const std::vector<ProxyEntry>& entries);

// "socks5://203.0.113.5:1081\n" per entry.
std::string ProxyUrlLines(ProxyProtocol protocol, const std::vector<ProxyEntry>& entries);

// Each entry with the scheme it works with, in the same form.
std::string ProxyUrlLines(const std::vector<std::pair<ProxyProtocol, ProxyEntry>>& entries);

// One CSV field as RFC 4180 quotes it: in double quotes (doubled inside) when it holds a comma,
// a quote or a line break. A field that a spreadsheet would take for a formula (it starts with
// '=', '+', '-', '@', a tab or a carriage return) gets a leading apostrophe first: the type and
// location columns come from a web page and must stay plain text.
std::u16string CsvField(std::u16string_view text);

// A CSV document: one line per row, fields joined by commas, "\n" after each line.
std::u16string CsvDocument(const std::vector<std::vector<std::u16string>>& rows);
