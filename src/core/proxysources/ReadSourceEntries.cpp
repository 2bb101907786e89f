// The reader's pass: from stop to stop, what each kind of stop reads. ReadSourceEntries itself,
// which reads a long text in stretches on threads, is in ParallelReading.cpp.
#include "ReadSourceEntries.h"

#include "AddressReading.h"
#include "CharClasses.h"
#include "FoundEntries.h"
#include "SchemeNames.h"
#include "SourceReader.h"
#include "VectorScan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace sourcereading {

namespace {

bool EndsTag(char16_t c)
{
    return IsBlank(c) || c == u'\r' || c == u'\n' || c == u',' || c == u';' || c == u'|' ||
           c == u'"' || c == u'\'' || c == u'<';
}

bool NamesPort(std::u16string_view word)
{
    if (word.size() > 32)
        return false;
    for (std::size_t k = 0; k + 4 <= word.size(); ++k) {
        if (AsciiLower(word[k]) == 'p' && AsciiLower(word[k + 1]) == 'o' &&
            AsciiLower(word[k + 2]) == 'r' && AsciiLower(word[k + 3]) == 't')
            return true;
    }
    return false;
}

} // namespace

void SourceReader::Read(std::size_t from, std::size_t until, std::size_t recordBelow)
{
    const std::size_t n = text_.size();
    std::size_t i = from;
    while (true) {
        i = NextStop(text_, i);
        if (i >= n || i >= until)
            break;
        if (i < recordBelow)
            stops_.push_back({i, Now()});
        const char16_t c = text_[i];
        if (c == u':')
            i = AtColon(i);
        else if (c == u'[')
            i = AtBracket(i);
        else
            i = AtDigit(i);
    }
    end_ = std::min(i, n);
}

void SourceReader::Join(SourceReader& later, const Stop& from)
{
    const Tally& skip = from.before;
    found_.insert(found_.end(), later.found_.begin() + static_cast<std::ptrdiff_t>(skip.found),
                  later.found_.end());
    for (std::size_t k = skip.userInfos; k < later.userInfos_.size(); ++k) {
        UserInfoSpan span = later.userInfos_[k];
        span.start = span.start - skip.userInfoBytes + userInfoBytes_.size();
        userInfos_.push_back(span);
    }
    userInfoBytes_.append(later.userInfoBytes_, skip.userInfoBytes);
    std::move(later.others_.begin() + static_cast<std::ptrdiff_t>(skip.others), later.others_.end(),
              std::back_inserter(others_));
    ipv4Count_ += later.ipv4Count_ - skip.ipv4;
    reading_.refused += later.reading_.refused - skip.refused;
    reading_.otherSchemes += later.reading_.otherSchemes - skip.otherSchemes;
    end_ = later.end_;
}

SourceReading SourceReader::Finish()
{
    const std::size_t fresh = MarkFresh(found_, ipv4Count_, others_);
    reading_.duplicates += found_.size() - fresh;
    reading_.entries.reserve(fresh);
    AppendFreshEntries(reading_.entries, found_, userInfos_, userInfoBytes_, others_);
    return std::move(reading_);
}

Tally SourceReader::Now() const
{
    return {found_.size(), userInfos_.size(), userInfoBytes_.size(), others_.size(),
            ipv4Count_,    reading_.refused,  reading_.otherSchemes};
}

bool SourceReader::GluedBefore(std::size_t i) const
{
    return i > 0 && GluesBefore(text_[i - 1]);
}

void SourceReader::AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port)
{
    found_.emplace_back(Ipv4Key(protocol, address, port), Found::kIpv4);
    ++ipv4Count_;
}

void SourceReader::AddIpv4(ProxyProtocol protocol, std::uint32_t address, std::uint16_t port,
                           std::string_view user, std::string_view password)
{
    found_.emplace_back(Ipv4Key(protocol, address, port), Found::kIpv4UserInfo);
    userInfos_.push_back({userInfoBytes_.size(), static_cast<std::uint32_t>(user.size()),
                          static_cast<std::uint32_t>(password.size())});
    userInfoBytes_ += user;
    userInfoBytes_ += password;
    ++ipv4Count_;
}

void SourceReader::AddOther(SourceEntry entry)
{
    found_.emplace_back(0, Found::kOther);
    others_.push_back(std::move(entry));
}

std::size_t SourceReader::AtDigit(std::size_t i)
{
    const std::size_t digitsEnd = SkipDigits(text_, i);
    if (GluedBefore(i))
        return digitsEnd;
    // A third of the stops on a list page are numbers without a dot after them (dates,
    // times, counts): no address, and no need of the address reader.
    if (digitsEnd + 1 >= text_.size() || text_[digitsEnd] != u'.' || !IsDigit(text_[digitsEnd + 1]))
        return digitsEnd;
    const DottedRun run = ReadDotted(text_, i);
    if (run.groups < 4)
        return run.end; // a date or a three-number version: no address
    if (!run.valid || GluedAfter(text_, run.end, kAddressJoiner)) {
        ++reading_.refused;
        return run.end;
    }
    PortDigits port{run.end, 0};
    if (run.end + 1 < text_.size() && text_[run.end] == u':' && IsDigit(text_[run.end + 1])) {
        port = ReadPortDigits(text_, run.end + 1);
        if (GluedAfter(text_, port.end, kJoiner))
            return AfterPort(run, port);
    } else if (const std::optional<std::size_t> field = FieldPort(run.end)) {
        port = ReadPortDigits(text_, *field);
        if (GluedAfter(text_, port.end, kFieldJoiner))
            port.port = 0;
    }
    if (port.port == 0) {
        ++reading_.refused;
        return run.end;
    }
    AddIpv4(sourceKind_, run.address, port.port);
    return port.end;
}

// "1.2.3.4:8080" glued to what follows it: a tag ("@HTTP#..."), the fields "ip:port:text" and
// "ip:port:user:pass", or a longer token that is no entry ("1.2.3.4:8080a").
std::size_t SourceReader::AfterPort(const DottedRun& run, PortDigits digits)
{
    const std::uint16_t port = digits.port;
    const std::size_t portEnd = digits.end;
    if (port != 0 && text_[portEnd] == u'@') {
        // A type tag and a region after the port; never credentials, which come before the
        // host. The tag is skipped whole, so an address in it gives nothing.
        AddIpv4(sourceKind_, run.address, port);
        std::size_t end = portEnd + 1;
        while (end < text_.size() && !EndsTag(text_[end]))
            ++end;
        return end;
    }
    if (port != 0 && text_[portEnd] == u':') {
        if (const std::optional<std::size_t> end = AtPortFields(run.address, port, portEnd + 1))
            return *end;
    }
    ++reading_.refused;
    return run.end;
}

// The text after "ip:port:", up to the line's end: a login "user:pass" (no blank, exactly one
// colon, both parts userinfo) gives the entry with its credentials; text with a blank inside
// or without a colon (a country, "The Netherlands") gives the entry alone, the text read on
// as any other. More colons, a login that does not decode or a line longer than a login can
// be give nothing. Where the reading goes on, or nothing when it refuses.
std::optional<std::size_t> SourceReader::AtPortFields(std::uint32_t address, std::uint16_t port,
                                                      std::size_t start)
{
    const std::size_t limit = std::min(text_.size(), start + kMaxUserInfo);
    std::size_t end = start; // after the last unit that is no blank
    std::size_t colon = 0;   // the last colon: between user and password in a login
    std::size_t colons = 0;
    bool loginChars = true;
    bool blankSeen = false;
    std::size_t k = start;
    for (; k < limit && text_[k] != u'\r' && text_[k] != u'\n'; ++k) {
        const char16_t c = text_[k];
        if (IsBlank(c)) {
            blankSeen = true;
            continue;
        }
        if (blankSeen) { // a blank inside the text: no login
            AddIpv4(sourceKind_, address, port);
            return start - 1;
        }
        end = k + 1;
        if (c == u':') {
            colon = k;
            ++colons;
        } else if (!IsUserInfoChar(c)) {
            loginChars = false;
        }
    }
    if (k == limit && k < text_.size())
        return std::nullopt; // longer than any login
    if (colons == 0) {
        AddIpv4(sourceKind_, address, port);
        return start - 1;
    }
    if (colons > 1 || !loginChars || colon == start || colon + 1 == end)
        return std::nullopt;
    char user[kMaxUserInfo];
    char password[kMaxUserInfo];
    const std::ptrdiff_t userSize = PercentDecode(text_.substr(start, colon - start), user);
    const std::ptrdiff_t passwordSize =
        PercentDecode(text_.substr(colon + 1, end - colon - 1), password);
    if (userSize < 0 || passwordSize < 0)
        return std::nullopt;
    AddIpv4(sourceKind_, address, port, std::string_view(user, static_cast<std::size_t>(userSize)),
            std::string_view(password, static_cast<std::size_t>(passwordSize)));
    return end;
}

// Where the port in the next field starts, after an address ending at `i`.
std::optional<std::size_t> SourceReader::FieldPort(std::size_t i) const
{
    const std::size_t limit = std::min(text_.size(), i + kMaxGap);
    bool keyWord = false;
    while (i < limit) {
        const char16_t c = text_[i];
        if (IsDigit(c))
            return IsAlpha(text_[i - 1]) ? std::nullopt : std::optional<std::size_t>(i);
        if (IsGapChar(c)) {
            ++i;
        } else if (c == u'<') {
            ++i;
            while (i < limit && text_[i] != u'>' && text_[i] != u'<')
                ++i;
            if (i == limit || text_[i] != u'>')
                return std::nullopt;
            ++i;
        } else if (IsAlpha(c) || c == u'_') {
            if (keyWord)
                return std::nullopt;
            const std::size_t start = i;
            while (i < limit && (IsAlpha(text_[i]) || text_[i] == u'_' || text_[i] == u'-'))
                ++i;
            if (!NamesPort(text_.substr(start, i - start)))
                return std::nullopt;
            keyWord = true;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// "[2001:db8::1]:8080" without a scheme.
std::size_t SourceReader::AtBracket(std::size_t i)
{
    if (GluedBefore(i))
        return i + 1;
    const std::size_t close = text_.substr(i + 1, kMaxIpv6 + 1).find(u']');
    if (close == std::u16string_view::npos)
        return i + 1;
    const std::size_t closeAt = i + 1 + close;
    std::optional<std::string> host = Ipv6Text(text_.substr(i + 1, close));
    if (!host)
        return i + 1; // brackets around anything else
    std::uint16_t port = 0;
    std::size_t end = closeAt + 1;
    if (end + 1 < text_.size() && text_[end] == u':') {
        const PortDigits digits = ReadPortDigits(text_, end + 1);
        if (!GluedAfter(text_, digits.end, kJoiner))
            port = digits.port;
        end = digits.end;
    }
    if (port == 0) {
        ++reading_.refused;
        return end;
    }
    AddOther({sourceKind_, std::move(*host), port, {}, {}});
    return end;
}

// "scheme://": the scheme is read backwards from the colon.
std::size_t SourceReader::AtColon(std::size_t i)
{
    if (i + 2 >= text_.size() || text_[i + 1] != u'/' || text_[i + 2] != u'/')
        return i + 1;
    std::size_t start = i;
    while (start > 0 && i - start < kMaxScheme && Is(text_[start - 1], kSchemeChar))
        --start;
    const std::size_t authority = i + 3;
    if (start == i)
        return authority; // "://" alone names nothing
    const std::optional<ProxyProtocol> protocol =
        IsAlpha(text_[start]) && !(start > 0 && GluesBefore(text_[start - 1]))
            ? ProtocolOfScheme(text_.substr(start, i - start))
            : std::nullopt;
    if (!protocol) {
        ++reading_.otherSchemes;
        return SkipAuthority(authority);
    }
    const std::optional<std::size_t> end = ReadUrl(*protocol, authority);
    if (!end) {
        ++reading_.refused;
        return SkipAuthority(authority);
    }
    return *end;
}

std::size_t SourceReader::SkipAuthority(std::size_t i) const
{
    return SkipClass<kUserInfo | kAuthorityExtra>(text_, i, text_.size());
}

// "[user[:password]@]host:port" from `i`; where it ends, or nothing when it does not read.
std::optional<std::size_t> SourceReader::ReadUrl(ProxyProtocol protocol, std::size_t i)
{
    const std::size_t n = text_.size();

    // "1.2.3.4:8080" followed by what neither user info nor '@' may hold: the user info scan
    // below would stop at its end and find no '@', so the address is read once.
    if (i < n && IsDigit(text_[i])) {
        const DottedRun run = ReadDotted(text_, i);
        if (run.valid && run.end + 1 < n && text_[run.end] == u':' && IsDigit(text_[run.end + 1])) {
            const auto [portEnd, port] = ReadPortDigits(text_, run.end + 1);
            if (portEnd == n || !Is(text_[portEnd], kUserInfo | kAuthorityExtra)) {
                if (port == 0 || GluedAfter(text_, portEnd, kJoiner))
                    return std::nullopt;
                AddIpv4(protocol, run.address, port);
                return portEnd;
            }
        }
    }

    std::u16string_view userInfo;
    bool hasUserInfo = false;
    const std::size_t at = SkipClass<kUserInfo>(text_, i, std::min(n, i + kMaxUserInfo));
    if (at < n && text_[at] == u'@') {
        userInfo = text_.substr(i, at - i);
        hasUserInfo = true;
        i = at + 1;
    }

    std::optional<std::uint32_t> ipv4;
    std::optional<std::string> ipv6;
    std::u16string_view name; // checked once the port is known to read
    std::size_t hostEnd = i;
    if (i < n && text_[i] == u'[') {
        const std::size_t close = text_.substr(i + 1, kMaxIpv6 + 1).find(u']');
        if (close == std::u16string_view::npos)
            return std::nullopt;
        ipv6 = Ipv6Text(text_.substr(i + 1, close));
        if (!ipv6)
            return std::nullopt;
        hostEnd = i + close + 2;
    } else {
        // The usual host, an IPv4 address, read once.
        if (i < n && IsDigit(text_[i])) {
            const DottedRun run = ReadDotted(text_, i);
            if (run.end >= n || !Is(text_[run.end], kHostChar)) {
                if (!run.valid)
                    return std::nullopt;
                ipv4 = run.address;
                hostEnd = run.end;
            }
        }
        if (!ipv4) {
            hostEnd = SkipClass<kHostChar>(text_, i, std::min(n, i + kMaxHostName + 1));
            const bool dotted = SkipClass<kDotted>(text_, i, hostEnd) == hostEnd;
            if (hostEnd == i)
                return std::nullopt; // no host: HostNameText refuses the empty name too
            if (dotted) {
                if (!IsDigit(text_[i]))
                    return std::nullopt;
                const DottedRun run = ReadDotted(text_, i);
                if (!run.valid || run.end != hostEnd)
                    return std::nullopt;
                ipv4 = run.address;
            } else {
                name = text_.substr(i, hostEnd - i);
            }
        }
    }

    if (hostEnd + 1 >= n || text_[hostEnd] != u':')
        return std::nullopt;
    const auto [portEnd, port] = ReadPortDigits(text_, hostEnd + 1);
    if (port == 0 || GluedAfter(text_, portEnd, kJoiner) ||
        (portEnd < n && (text_[portEnd] == u'@' || text_[portEnd] == u'[')))
        return std::nullopt;
    std::string host;
    if (ipv6) {
        host = std::move(*ipv6);
    } else if (!ipv4) {
        std::optional<std::string> lowered = HostNameText(name);
        if (!lowered)
            return std::nullopt;
        host = std::move(*lowered);
    }

    SourceEntry entry;
    if (hasUserInfo) {
        const std::size_t colon = userInfo.find(u':');
        const std::u16string_view userText = userInfo.substr(0, colon);
        const std::u16string_view passwordText =
            colon == std::u16string_view::npos ? std::u16string_view() : userInfo.substr(colon + 1);
        char user[kMaxUserInfo];
        char password[kMaxUserInfo];
        const std::ptrdiff_t userSize = PercentDecode(userText, user);
        const std::ptrdiff_t passwordSize = PercentDecode(passwordText, password);
        if (userSize < 0 || passwordSize < 0)
            return std::nullopt;
        if (ipv4) {
            // "http://@1.2.3.4:80" and "http://:@1.2.3.4:80" name no one.
            if (userSize == 0 && passwordSize == 0)
                AddIpv4(protocol, *ipv4, port);
            else
                AddIpv4(protocol, *ipv4, port,
                        std::string_view(user, static_cast<std::size_t>(userSize)),
                        std::string_view(password, static_cast<std::size_t>(passwordSize)));
            return portEnd;
        }
        entry.user.assign(user, static_cast<std::size_t>(userSize));
        entry.password.assign(password, static_cast<std::size_t>(passwordSize));
    } else if (ipv4) {
        AddIpv4(protocol, *ipv4, port);
        return portEnd;
    }
    entry.protocol = protocol;
    entry.host = std::move(host);
    entry.port = port;
    AddOther(std::move(entry));
    return portEnd;
}

} // namespace sourcereading

std::string SourceEntryKey(const SourceEntry& entry)
{
    std::string key(SchemeOf(entry.protocol));
    key += "://";
    AppendHostPort(key, entry.host, entry.port);
    return key;
}

std::string SourceEntryUrl(const SourceEntry& entry)
{
    std::string url(SchemeOf(entry.protocol));
    url += "://";
    if (!entry.user.empty() || !entry.password.empty()) {
        AppendPercentEncoded(url, entry.user);
        if (!entry.password.empty()) {
            url += ':';
            AppendPercentEncoded(url, entry.password);
        }
        url += '@';
    }
    AppendHostPort(url, entry.host, entry.port);
    return url;
}
