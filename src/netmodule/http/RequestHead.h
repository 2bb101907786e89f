// The header lines every GET of the program carries after Host, in this order. Given to libcurl
// this way (and with neither CURLOPT_USERAGENT nor CURLOPT_ACCEPT_ENCODING set), they are the
// whole request head: libcurl adds no header of its own.
#pragma once

#include <array>

inline constexpr std::array<const char*, 3> kRequestHeadLines{
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Encoding: identity",
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)",
};
