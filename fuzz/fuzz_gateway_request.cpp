// The gateway's readers of what a client asks for, on any bytes. The first byte picks the
// reader: even, the rest is an HTTP proxy request head; odd, the second byte is a SOCKS5 ATYP
// and the rest its address and port. Whatever is read must come out again as a request that
// reads the same, never carrying the client's proxy credentials on.
#include "FuzzInput.h"
#include "HttpMessage.h"
#include "SocksMessage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_gateway_request: %s\n", what);
    std::abort();
}

// Occurrences of what in text, letters in any case (what in lower case).
std::size_t Count(std::string_view text, std::string_view what)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text = lower;
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

void CheckHead(std::string_view bytes)
{
    const auto head = ParseRequestHead(bytes);
    if (!head)
        return;
    if (head->target.host.empty() || head->target.port == 0)
        Fail("a target without host or port");
    if (!head->connect && (head->originForm.empty() || head->originForm[0] != '/'))
        Fail("an origin-form that is not a path");
    if (head->connect)
        return;
    // Through a tunnel it goes in origin-form, which a proxy does not take: to the end of the head.
    const std::string tunnelled = ForwardedHead(*head, false, "u", "p");
    if (HeadEnd(tunnelled) != tunnelled.size() || Count(tunnelled, "\nproxy-authorization:") != 0)
        Fail("the head through a tunnel is not one head without proxy credentials");
    {
        const std::string forwarded = ForwardedHead(*head, true, "u", "p");
        const auto again = ParseRequestHead(forwarded);
        if (!again)
            Fail("the forwarded head does not read");
        if (again->method != head->method || again->target.host != head->target.host ||
            again->target.port != head->target.port)
            Fail("the forwarded head asks for something else");
        // A header line starts after a line feed; a value never holds one.
        if (Count(forwarded, "\nproxy-authorization:") != 1 ||
            Count(forwarded, "\nproxy-authorization: basic dtpw\r\n") != 1)
            Fail("the client's proxy credentials went on");
    }
}

void CheckSocks5(std::uint8_t atyp, std::string_view bytes)
{
    const auto target = socks5::ParseAddress(atyp, bytes);
    if (!target)
        return;
    if (target->host.empty() || target->port == 0)
        Fail("a SOCKS5 target without host or port");
    const auto request = socks5::ConnectRequest(*target);
    if (!request)
        Fail("a target read from a request cannot be asked for");
    const auto back = socks5::ParseAddress(static_cast<std::uint8_t>((*request)[3]),
                                           std::string_view(*request).substr(4));
    if (!back || back->host != target->host || back->port != target->port)
        Fail("a SOCKS5 target does not read back the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = fuzzinput::AsBytes(data, size);
    if (bytes.empty())
        return 0;
    if ((data[0] & 1u) == 0)
        CheckHead(bytes.substr(1));
    else if (bytes.size() >= 2)
        CheckSocks5(data[1], bytes.substr(2));
    return 0;
}
