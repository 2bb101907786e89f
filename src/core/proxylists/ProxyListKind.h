// The three proxy lists the program fetches, in the order "一键获取" runs them.
#pragma once

#include <array>
#include <string>
#include <string_view>

enum class ProxyListKind
{
    Http,
    Socks4,
    Socks5,
};

struct ProxyListKindInfo
{
    ProxyListKind kind;
    std::string_view name;     // for people reading logs and tests
    std::string_view pagePath; // path of the kind's page on the list site
};

inline constexpr std::array<ProxyListKindInfo, 3> kProxyListKinds{{
    {ProxyListKind::Http, "HTTP", "/proxy/index.php"},
    {ProxyListKind::Socks4, "SOCKS4", "/proxy/socks4.php"},
    {ProxyListKind::Socks5, "SOCKS5", "/proxy/socks5.php"},
}};

const ProxyListKindInfo& InfoOf(ProxyListKind kind);

// "http://" + the list site's host (+ ":" + port when it is not 80) + the kind's page path.
std::string PageUrl(ProxyListKind kind);
