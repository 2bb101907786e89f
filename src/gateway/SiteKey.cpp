#include "SiteKey.h"

#include "Target.h"

#include <algorithm>
#include <libpsl.h>

namespace {

// The system's list when it has one (Debian's publicsuffix keeps it current), else the one built
// into libpsl. Loaded once; read-only afterwards.
const psl_ctx_t* SuffixList()
{
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

} // namespace

std::string SiteOf(std::string_view host)
{
    if (KindOf(host) != HostKind::Name)
        return std::string(host);
    std::string name(host);
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    // A public suffix itself, a single label: the name is its own site.
    const psl_ctx_t* list = SuffixList();
    const char* registered = list != nullptr ? psl_registrable_domain(list, name.c_str()) : nullptr;
    return registered != nullptr ? std::string(registered) : name;
}
