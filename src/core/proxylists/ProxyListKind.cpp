/*
 * Finds a kind's table row by its enum value, so kProxyListKinds must keep the enumerators' order,
 * and builds page URLs.
 */
#include "ProxyListKind.h"

#include <QuillboxSettings.h>

const ProxyListKindInfo& InfoOf(ProxyListKind kind)
{
    return kProxyListKinds[static_cast<std::size_t>(kind)];
}

std::string PageUrl(ProxyListKind kind)
{
    std::string url = "http://";
    url += settings::ProxySourceHost;
    if (settings::ProxySourcePort != 80)
        url += ":" + std::to_string(settings::ProxySourcePort);
    url += InfoOf(kind).pagePath;
    return url;
}
