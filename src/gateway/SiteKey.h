// What per-site counts as one site: a name's registered domain (www.example.co.uk and
// img.example.co.uk are example.co.uk, by the Public Suffix List), or an address as it is.
#pragma once

#include <string>
#include <string_view>

std::string SiteOf(std::string_view host);
