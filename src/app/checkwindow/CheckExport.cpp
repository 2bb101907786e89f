/*
 * Builds each export as one string in memory and leaves writing it anywhere to the caller.
 * CsvDocument passes each cell through CsvField, so its rows must hold raw text that is not yet
 * quoted. An empty list gives an empty string.
 */
#include "CheckExport.h"

std::string HostPortLines(const std::vector<ProxyEntry>& entries)
{
    std::string text;
    for (const ProxyEntry& entry : entries)
        text += HostPort(entry) + '\n';
    return text;
}

std::string ProxyUrlLines(ProxyProtocol protocol, const std::vector<ProxyEntry>& entries)
{
    std::string text;
    for (const ProxyEntry& entry : entries)
        text += ProxyUrl(protocol, entry) + '\n';
    return text;
}

std::string ProxyUrlLines(const std::vector<std::pair<ProxyProtocol, ProxyEntry>>& entries)
{
    std::string text;
    for (const auto& [protocol, entry] : entries)
        text += ProxyUrl(protocol, entry) + '\n';
    return text;
}

std::u16string CsvField(std::u16string_view text)
{
    std::u16string field;
    // front() is undefined on an empty view, hence the first test. The apostrophe goes in before
    // the quoting so that it ends up inside the quotes: =a,b becomes "'=a,b".
    if (!text.empty() &&
        std::u16string_view(u"=+-@\t\r").find(text.front()) != std::u16string_view::npos)
        field += u'\'';
    field += text;
    if (field.find_first_of(u",\"\r\n") == std::u16string::npos)
        return field;
    std::u16string quoted = u"\"";
    for (char16_t c : field) {
        if (c == u'"')
            quoted += u'"';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

std::u16string CsvDocument(const std::vector<std::vector<std::u16string>>& rows)
{
    std::u16string document;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                document += u',';
            document += CsvField(row[i]);
        }
        document += u'\n';
    }
    return document;
}
