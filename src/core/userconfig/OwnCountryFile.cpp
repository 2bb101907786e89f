/*
 * Keeps one country code in a small text file: loading takes the first line and passes it through
 * CountryCodeOf, and saving normalises the code the same way, so that an equal stored code needs
 * no write.
 */
#include "OwnCountryFile.h"

#include "AtomicFile.h"
#include "GatewayPoolFile.h"
#include "TextLines.h"

namespace userconfig {

std::string LoadOwnCountry(const std::filesystem::path& path)
{
    std::string bytes;
    std::string error;
    // More than 64 bytes cannot be a file SaveOwnCountry wrote, so it counts as no code.
    if (ReadWholeFile(path, bytes, error) != ReadOutcome::Read || bytes.size() > 64)
        return {};
    const std::size_t end = bytes.find_first_of("\r\n");
    return CountryCodeOf(TrimBlanks(std::string_view(bytes).substr(0, end)));
}

bool SaveOwnCountry(const std::filesystem::path& path, const std::string& code, std::string& error)
{
    const std::string upper = CountryCodeOf(code);
    if (upper.empty()) {
        error = "不是国家代码：" + code;
        return false;
    }
    if (LoadOwnCountry(path) == upper)
        return true;
    return WriteFileAtomically(path, upper + "\n", error);
}

} // namespace userconfig
