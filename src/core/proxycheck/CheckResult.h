// What the check found out about one proxy.
#pragma once

#include "ProxyEntry.h"

#include <cstddef>
#include <string>

// Why a proxy does not work, in the terms a user understands.
enum class CheckFailure
{
    None,         // it works
    Refused,      // 连接被拒绝: nothing listens on the proxy's port
    Timeout,      // 超时: no answer within the time-outs
    NotAProxy,    // 不是代理: the other side does not speak the proxy protocol
    ProxyRefused, // 代理拒绝: a SOCKS failure reply, or an HTTP 403/407/5xx from the proxy
    TargetStatus, // 目标返回 NNN: the check address answered a non-2xx status through the proxy
    ContentMismatch, // 内容不符: a 2xx answer without the expected text (a hijacking proxy)
    Unresolvable,    // 无法解析: the proxy's host name does not resolve
    NetworkError,    // 网络错误: any other failure on the way (reset connection, ...)
    NoNetworkModule, // 网络模块不可用: the program's network module is missing or of another
                     // version
};

// What the HTTPS check through an HTTP proxy found.
enum class HttpsSupport
{
    NotChecked,     // —: not an HTTP proxy, not working, or the HTTPS check is off
    Supported,      // 支持: the tunnel held and the certificate was verified
    TunnelRefused,  // CONNECT 被拒绝: the proxy answered the CONNECT with a refusal
    BadCertificate, // 证书无效: someone in between presented a certificate we do not trust
    Timeout,        // 超时
    TlsFailed,      // TLS 失败: the TLS handshake broke off
    NetworkError,   // 网络错误: anything else on the way
};

// What a judge (a page that echoes the request's headers and the address it came from) saw of a
// working proxy.
enum class Anonymity
{
    NotJudged,   // —: not working, or the judge is off
    Unknown,     // 未知: the judge could not be reached, directly or through the proxy
    Transparent, // 透明: the user's own address reached the judge
    Anonymous, // 普匿: the user's address did not, but proxy headers (Via, X-Forwarded-For...) did
    Elite,     // 高匿: neither
};

struct CheckResult
{
    std::size_t index = 0; // position of the entry in the list handed to the check
    CheckFailure failure = CheckFailure::None;
    long targetStatus = 0; // the status that came back, for TargetStatus (and for working ones)
    long latencyMs = -1;   // time to the whole answer (at most 64 KiB read), for working proxies
    // Set when the proxy works only as another protocol than the list says.
    bool typeDetected = false;
    ProxyProtocol detectedProtocol = ProxyProtocol::Http;
    HttpsSupport https = HttpsSupport::NotChecked;
    Anonymity anonymity = Anonymity::NotJudged;
    std::string exitAddress{}; // the address the judge saw the request come from, "" when not asked
    // Where the proxy is (ISO 3166 alpha-2, location database), "" unknown.
    std::string countryCode{};

    bool Working() const { return failure == CheckFailure::None; }
};

// The result of an entry that failed before any answer came: nothing else is known of it.
inline CheckResult FailedCheck(std::size_t index, CheckFailure failure)
{
    CheckResult result;
    result.index = index;
    result.failure = failure;
    return result;
}

// "可用", or "不可用" followed by nothing: the state column.
std::u16string StateText(const CheckResult& result);
// "" for a working proxy; otherwise the reason: "连接被拒绝", "超时", ..., "目标返回 404".
std::u16string ReasonText(const CheckResult& result);
// "高匿", "普匿", "透明", "未知", or "—" when not judged.
std::u16string AnonymityText(Anonymity anonymity);
// "支持", "不支持（CONNECT 被拒绝）", ... or "—" when not checked.
std::u16string HttpsText(const CheckResult& result);
