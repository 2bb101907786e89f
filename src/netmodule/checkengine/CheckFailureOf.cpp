#include "CheckFailureOf.h"

#include <cerrno>

namespace {

// A status that came back through the proxy. 403, 407 and 5xx are how HTTP proxies refuse or
// report that they cannot reach the target; a target's own 403 or 5xx looks the same from here
// and cannot be told apart reliably, so those count as the proxy's refusal too.
CheckFailure FailureOfStatus(long status)
{
    if (status >= 200 && status <= 299)
        return CheckFailure::None;
    if (status == 403 || status == 407 || (status >= 500 && status <= 599))
        return CheckFailure::ProxyRefused;
    if (status < 100 || status > 999)
        return CheckFailure::NotAProxy;
    // A web server that is no proxy may answer its own 400 or 404 to the forwarded request; from
    // here that looks like the target's answer.
    return CheckFailure::TargetStatus;
}

CheckFailure FailureOfProxyCode(CURLproxycode code)
{
    switch (code) {
    // The other side answered, but not in the SOCKS protocol, or went away without answering.
    case CURLPX_BAD_VERSION:
    case CURLPX_CLOSED:
    case CURLPX_BAD_ADDRESS_TYPE:
    case CURLPX_RECV_ADDRESS:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
        return CheckFailure::NotAProxy;
    // A SOCKS reply that refuses: no acceptable method (it wants a password we do not have), a
    // method we did not offer, a rejected request or one of SOCKS5's failure replies.
    case CURLPX_NO_AUTH:
    case CURLPX_UNKNOWN_MODE:
    case CURLPX_USER_REJECTED:
    case CURLPX_REQUEST_FAILED:
    case CURLPX_IDENTD:
    case CURLPX_IDENTD_DIFFER:
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_REPLY_UNASSIGNED:
        return CheckFailure::ProxyRefused;
    default:
        return CheckFailure::NetworkError;
    }
}

} // namespace

CheckFailure CheckFailureOf(const TransferOutcome& outcome)
{
    // The check stops reading at its body limit, which ends the transfer with a write error.
    if (outcome.code == CURLE_OK || (outcome.code == CURLE_WRITE_ERROR && outcome.headersComplete))
        return FailureOfStatus(outcome.status);

    switch (outcome.code) {
    case CURLE_OPERATION_TIMEDOUT:
        return CheckFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return CheckFailure::Unresolvable;
    case CURLE_COULDNT_CONNECT:
        if (outcome.osErrno == ECONNREFUSED)
            return CheckFailure::Refused;
        if (outcome.osErrno == ETIMEDOUT)
            return CheckFailure::Timeout;
        return CheckFailure::NetworkError;
    case CURLE_PROXY:
        return FailureOfProxyCode(outcome.proxyCode);
    // Nothing came back, or something that is not HTTP (libcurl refuses HTTP/0.9 answers).
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return CheckFailure::NotAProxy;
    default:
        return CheckFailure::NetworkError;
    }
}
