// Reading a judge's answer: a page that echoes the request's headers and the address it came
// from. Read as text, so that both common shapes work: JSON with "origin" and "headers"
// (httpbin), or "REMOTE_ADDR = ..." / "HTTP_VIA = ..." lines (the classic proxy judges). No Qt.
#pragma once

#include "CheckResult.h"

#include <string>
#include <string_view>

struct JudgeEcho
{
    // The address the request came from as the judge saw it ("" when the answer names none):
    // origin's last address (httpbin lists any forwarded-for addresses first) or REMOTE_ADDR.
    std::string origin;
    // The request arrived with a header that proxies add (Via, X-Forwarded-For, Forwarded ...).
    bool proxyHeaders = false;
};

JudgeEcho ReadJudgeEcho(std::string_view answer);

// How anonymous a proxy is, from the judge's answer to a request through it (and that answer's
// echo, as read) and the user's own address (the origin of a request without proxy):
// Transparent when that address is anywhere in the answer, else Anonymous with proxy headers,
// else Elite; Unknown when the own address is not known or the answer is no judge's (it names
// no origin).
Anonymity JudgeAnonymity(std::string_view answerThroughProxy, const JudgeEcho& echo,
                         std::string_view ownAddress);

// True when `address` stands in `text` as a whole address, not as part of a longer one
// (127.0.0.1 is not in 127.0.0.12).
bool ContainsAddress(std::string_view text, std::string_view address);
