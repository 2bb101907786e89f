// HTTP proxy messages as bytes: the client's request head, what goes upstream, the upstream's
// answer to CONNECT and the gateway's own error answers. No sockets here.
#pragma once

#include "Target.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequestHead
{
    std::string method;
    std::string requestTarget; // as the client wrote it
    std::string version;       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    bool connect = false;
    Target target;
    std::string originForm; // "/path?query" of an absolute-form request
};

// Where the head in buffer ends (just past its empty line), if it has ended.
std::optional<std::size_t> HeadEnd(std::string_view buffer);

// A CONNECT or an absolute-form http:// request; nothing for anything else.
std::optional<HttpRequestHead> ParseRequestHead(std::string_view head);

// The head to send on: absolute-form (to an HTTP upstream) or origin-form (to the target through
// a tunnel), with the client's proxy headers dropped, "Connection: close", and the upstream's
// credentials when it has them.
std::string ForwardedHead(const HttpRequestHead& head, bool absoluteForm, std::string_view user,
                          std::string_view password);

// The CONNECT request to an HTTP upstream.
std::string ConnectRequest(const Target& target, std::string_view user, std::string_view password);

// The status code of a response head ("HTTP/1.x 200 ..."); nothing when it is not one.
std::optional<int> ResponseStatus(std::string_view head);

// A complete short answer of the gateway's own, with a UTF-8 text body, that closes.
// extraHeaders: whole lines, each ending in CRLF.
std::string ErrorResponse(int status, std::string_view reason, std::string_view body,
                          std::string_view extraHeaders = {});

// The length of the request's body as its head declares it (0 without one); nothing when it is
// chunked or its length does not read.
std::optional<std::size_t> BodyLength(const HttpRequestHead& head);
// Whether the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const HttpRequestHead& head);
// Methods whose request may be sent again without changing more than the first one did.
bool IsIdempotent(std::string_view method);

std::string Base64(std::string_view bytes);
