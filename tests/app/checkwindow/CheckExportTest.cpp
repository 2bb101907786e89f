// The copy and export forms and the cell texts: no Qt.
#include "CheckExport.h"

#include "CheckColumns.h"

#include <gtest/gtest.h>

namespace {

// Pins the exact text produced for proxy entries and their check results: address lines, proxy
// URLs, CSV and table cells. Entry and Result build the inputs, so a test states just the values
// it cares about. The export test feeds entries to the line writers, and the CSV test covers one
// field at a time before a whole document. The column test passes one entry through CellText with
// different results, since a cell depends on both. Comparisons are on whole strings, so a changed
// separator, line ending or punctuation mark fails.
ProxyEntry Entry(std::string host, std::uint16_t port, std::u16string type = u"HTTP",
                 std::u16string location = u"北京 电信")
{
    return ProxyEntry{std::move(host), port, std::move(type), std::move(location)};
}

// The defaults describe a check that measured nothing: latency -1, status 0, HTTPS not checked.
// The optional protocol fills two fields: without it typeDetected is false and detectedProtocol
// falls back to Http, so Http there means a detection only when the flag is set.
CheckResult Result(CheckFailure failure, long latencyMs = -1, long status = 0,
                   HttpsSupport https = HttpsSupport::NotChecked,
                   std::optional<ProxyProtocol> detected = std::nullopt)
{
    CheckResult result;
    result.failure = failure;
    result.latencyMs = latencyMs;
    result.targetStatus = status;
    result.https = https;
    result.typeDetected = detected.has_value();
    result.detectedProtocol = detected.value_or(ProxyProtocol::Http);
    return result;
}

TEST(CheckExport, LinesEndInLineFeedsAndBracketIpv6)
{
    const std::vector<ProxyEntry> entries{Entry("203.0.113.5", 1081), Entry("2001:db8::1", 8080)};
    // The IPv6 host is stored bare and gets its brackets on output; otherwise its colons would run
    // into the one before the port. The last line ends in a line feed too.
    EXPECT_EQ(HostPortLines(entries), "203.0.113.5:1081\n[2001:db8::1]:8080\n");
    EXPECT_EQ(ProxyUrlLines(ProxyProtocol::Socks5, entries),
              "socks5://203.0.113.5:1081\nsocks5://[2001:db8::1]:8080\n");
    EXPECT_EQ(ProxyUrlLines(ProxyProtocol::Socks4, {entries[0]}), "socks4://203.0.113.5:1081\n");
    EXPECT_EQ(ProxyUrlLines(ProxyProtocol::Http, {entries[0]}), "http://203.0.113.5:1081\n");
    // Each with the scheme it works with, as copy and export write a detected type.
    EXPECT_EQ(
        ProxyUrlLines({{ProxyProtocol::Socks5, entries[0]}, {ProxyProtocol::Http, entries[1]}}),
        "socks5://203.0.113.5:1081\nhttp://[2001:db8::1]:8080\n");
    EXPECT_EQ(HostPortLines({}), "");
}

TEST(CheckExport, CsvFieldsQuoteAsRfc4180AndNeverStartAFormula)
{
    // The formula guard applies before the quoting: =HYPERLINK("x") first gains an apostrophe,
    // then its quotes are doubled and the whole is wrapped. A leading tab gets the apostrophe but
    // no quotes, and a=b stays as it is because only the first character counts.
    const struct
    {
        std::u16string_view text;
        std::u16string_view field;
    } cases[] = {
        {u"", u""},
        {u"北京 电信", u"北京 电信"},
        {u"a,b", u"\"a,b\""},
        {u"say \"hi\"", u"\"say \"\"hi\"\"\""},
        {u"two\nlines", u"\"two\nlines\""},
        {u"cr\rhere", u"\"cr\rhere\""},
        {u"=HYPERLINK(\"x\")", u"\"'=HYPERLINK(\"\"x\"\")\""},
        {u"+1", u"'+1"},
        {u"-1", u"'-1"},
        {u"@SUM(A1)", u"'@SUM(A1)"},
        {u"\tx", u"'\tx"},
        {u"a=b", u"a=b"},
    };
    for (const auto& c : cases) {
        // Narrows each UTF-16 unit to a char, which garbles the Chinese text; it only labels a
        // failure and does not affect the comparison.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(CsvField(c.text), c.field);
    }
    // Header cells and data cells share the same quoting, and rows end in a bare line feed, the
    // last one included.
    EXPECT_EQ(CsvDocument({{u"地址", u"端口"}, {u"a,b", u"1"}}), u"地址,端口\n\"a,b\",1\n");
}

TEST(CheckColumns, TitlesAndCellTextsOfEachState)
{
    std::u16string titles;
    // Joining the titles in array order checks the column order as well as the wording.
    for (CheckColumn column : kCheckColumns)
        titles += std::u16string(ColumnTitle(column)) + u"|";
    EXPECT_EQ(titles, u"地址|端口|类型|位置|状态|HTTPS|匿名|延迟(ms)|");

    const ProxyEntry entry = Entry("198.51.100.7", 3128, u"HTTP 高匿", u"");
    // Rows that leave out https or type expect a dash and the entry's own type text. The pending
    // row must spell out an empty https, because blank means no result yet while the dash means a
    // finished check that did not test HTTPS. A latency of -1 shows as blank, and the status
    // number appears only for TargetStatus, as in 404.
    const struct
    {
        std::optional<CheckResult> result;
        std::u16string_view state;
        std::u16string_view latency;
        std::u16string_view https = u"—";
        std::u16string_view type = u"HTTP 高匿";
    } cases[] = {
        {std::nullopt, u"检测中…", u"", u""},
        {Result(CheckFailure::None, 42, 200), u"可用", u"42"},
        {Result(CheckFailure::Refused), u"不可用（连接被拒绝）", u""},
        {Result(CheckFailure::TargetStatus, -1, 404), u"不可用（目标返回 404）", u""},
        {Result(CheckFailure::ContentMismatch, -1, 200), u"不可用（内容不符）", u""},
        {Result(CheckFailure::None, 42, 200, HttpsSupport::Supported), u"可用", u"42", u"支持"},
        {Result(CheckFailure::None, 42, 200, HttpsSupport::TunnelRefused), u"可用", u"42",
         u"不支持（CONNECT 被拒绝）"},
        {Result(CheckFailure::None, 42, 200, HttpsSupport::BadCertificate), u"可用", u"42",
         u"不支持（证书无效）"},
        {Result(CheckFailure::None, 42, 200, HttpsSupport::Timeout), u"可用", u"42",
         u"不支持（超时）"},
        {Result(CheckFailure::None, 42, 200, HttpsSupport::NotChecked, ProxyProtocol::Socks5),
         u"可用", u"42", u"—", u"SOCKS5（识别）"},
        {Result(CheckFailure::None, 42, 200, HttpsSupport::NotChecked, ProxyProtocol::Socks4),
         u"可用", u"42", u"—", u"SOCKS4（识别）"},
    };
    // Address, port and location come from the entry alone, so they must stay the same in every
    // state; an empty location stays empty rather than becoming a dash.
    for (const auto& c : cases) {
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::Address), u"198.51.100.7");
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::Port), u"3128");
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::Type), c.type);
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::Location), u"");
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::State), c.state);
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::Https), c.https);
        EXPECT_EQ(CellText(entry, c.result, CheckColumn::Latency), c.latency);
    }
    // The last argument separates two cases that both lack a result: the loop omits it and gets
    // the in-progress text, while false gives the not-checked text.
    EXPECT_EQ(CellText(entry, std::nullopt, CheckColumn::State, false), u"未检测"); // stopped
    // The judge's verdict: nothing while pending, — for an entry it did not judge.
    CheckResult judged = Result(CheckFailure::None, 42, 200);
    // Result takes no anonymity argument, so the verdict is set afterwards.
    judged.anonymity = Anonymity::Elite;
    EXPECT_EQ(CellText(entry, judged, CheckColumn::Anonymity), u"高匿");
    EXPECT_EQ(CellText(entry, Result(CheckFailure::Refused), CheckColumn::Anonymity), u"—");
    EXPECT_EQ(CellText(entry, std::nullopt, CheckColumn::Anonymity), u"");
}

} // namespace
