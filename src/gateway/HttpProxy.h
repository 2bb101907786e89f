// The HTTP proxy: the client's request on the front, CONNECT to an HTTP upstream behind.
#pragma once

#include "Dialer.h"
#include "HttpMessage.h"
#include "Net.h"

#include <optional>
#include <string>

struct HttpRequest
{
    HttpRequestHead head;
    std::string body; // what the client sent after the head so far
};

// Reads the request head; buffer holds what has been read already. Answers 400 or 431 itself and
// gives nothing when the head is not one it can carry; gives nothing too when the client went.
Task<std::optional<HttpRequest>> ReadHttpRequest(tcp::socket& client, std::string buffer,
                                                 std::size_t maxHead);

// CONNECT through an HTTP upstream; a 2xx opens the tunnel.
Task<DialResult> HttpConnectHandshake(tcp::socket& upstream, const Forwarder& forwarder,
                                      const Target& target);

// Sends bytes, ends our side and lets the client read them before the socket closes.
Task<void> AnswerAndClose(tcp::socket& client, std::string bytes);
