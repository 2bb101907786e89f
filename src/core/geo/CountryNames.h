// Country names in Chinese, from ICU's locale data (CLDR).
#pragma once

#include <string>
#include <string_view>

// "US" -> 美国, "DE" -> 德国, "HK" -> 香港: CLDR's short form where it has one, else its full
// name. A code ICU does not know comes back as it is; an empty code gives an empty name.
std::u16string ChineseCountryName(std::string_view isoCode);
