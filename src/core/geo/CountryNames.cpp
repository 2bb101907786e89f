/*
 * Asks ICU for a region's short Chinese name and falls back to the code itself when ICU has none.
 */
#include "CountryNames.h"

#include <memory>
#include <unicode/uldnames.h>

namespace {

struct DisplayNamesClose
{
    void operator()(ULocaleDisplayNames* names) const { uldn_close(names); }
};

} // namespace

std::u16string ChineseCountryName(std::string_view isoCode)
{
    if (isoCode.empty() || isoCode.size() > 3)
        return {};
    const std::string code(isoCode);
    UErrorCode status = U_ZERO_ERROR;
    // Without substitution ICU reports no name for an unknown code, and the check below then
    // returns the code.
    UDisplayContext contexts[] = {UDISPCTX_LENGTH_SHORT, UDISPCTX_NO_SUBSTITUTE};
    const std::unique_ptr<ULocaleDisplayNames, DisplayNamesClose> names(
        uldn_openForContext("zh", contexts, 2, &status));
    UChar buffer[64];
    const int32_t length =
        U_SUCCESS(status) ? uldn_regionDisplayName(names.get(), code.c_str(), buffer, 64, &status)
                          : 0;
    // ICU reports the full length even when the buffer is too small.
    if (U_FAILURE(status) || length <= 0 || length > 64)
        return std::u16string(code.begin(), code.end());
    return std::u16string(buffer, buffer + length);
}
