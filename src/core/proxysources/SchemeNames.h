// The schemes of the proxy URLs a list may hold, and the tab each one's entries go to.
#pragma once

#include "ProxyEntry.h"

#include <optional>
#include <string_view>

namespace sourcereading {

// http, https -> HTTP; socks4, socks4a -> SOCKS4; socks5, socks5h -> SOCKS5, in any case;
// nothing for any other scheme.
std::optional<ProxyProtocol> ProtocolOfScheme(std::u16string_view scheme);

} // namespace sourcereading
