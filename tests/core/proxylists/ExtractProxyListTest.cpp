#include "ExtractProxyList.h"

#include "ListReplacements.h"
#include "OnePassCleanup.h"
#include "ProxyListKind.h"
#include "TextPrimitives.h"

#include <QuillboxSettings.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>

namespace {

// One entry with its four cells, as the list site prints it.
std::u16string Entry(std::u16string_view ip, std::u16string_view port, std::u16string_view type,
                     std::u16string_view addr)
{
    std::u16string s = u"<li><div class=\"ip\">";
    s += ip;
    s += u"</div><div class=\"port\">";
    s += port;
    s += u"</div><div class=\"type\">";
    s += type;
    s += u"</div><div class=\"addr\">";
    s += addr;
    s += u"</div></li>";
    return s;
}

const std::u16string kE = Entry(u"192.0.2.1", u"80", u"T", u"A"); // one entry ...
const std::u16string kL = u"192.0.2.1 80 T A";                    // ... and its output line

TEST(ExtractProxyList, WorkedExample)
{
    const std::u16string page = u"<html><body><h1>Free proxies</h1>\r\n"
                                u"<article>\r\n"
                                u"<ul>\r\n" +
                                Entry(u"192.0.2.10", u"80", u"typeA", u"Example City") + u"\r\n" +
                                Entry(u"198.51.100.7", u"808", u"typeB", u"Sample Town") +
                                u"\r\n"
                                u"</ul>\r\n"
                                u"</article>\r\n"
                                u"</body></html>\r\n";
    EXPECT_EQ(ExtractProxyList(page),
              u"\r\n192.0.2.10 80 typeA Example City\r\n198.51.100.7 808 typeB Sample Town");
}

TEST(ExtractProxyList, BrandTextBecomesPublisherSiteInExactCaseOnly)
{
    const std::u16string brand(settings::SourceBrandText);
    const std::u16string page =
        u"<article><ul>" + Entry(u"192.0.2.1", u"80", u"T", brand + u" node") + u"</ul></article>";
    EXPECT_EQ(ExtractProxyList(page),
              u"\r\n192.0.2.1 80 T " + std::u16string(settings::PublisherSiteText) + u" node");

    // Removed line breaks and tags join the pieces on both sides; a brand text formed so is
    // replaced, even when only its first unit stands in front of the join.
    const std::u16string publisher(settings::PublisherSiteText);
    for (const std::u16string_view removed : {u"\r\n", u"</div>", u"<ul>\r\n</ul>"}) {
        for (const std::size_t split : {std::size_t(1), brand.size() / 2}) {
            const std::u16string joined = u"<article>x" + brand.substr(0, split) +
                                          std::u16string(removed) + brand.substr(split) +
                                          u"</article>";
            EXPECT_EQ(ExtractProxyList(joined), u"x" + publisher);
        }
    }

    std::u16string otherCase = brand;
    std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(), [](char16_t c) {
        if (c >= u'A' && c <= u'Z')
            return char16_t(c + 32);
        if (c >= u'a' && c <= u'z')
            return char16_t(c - 32);
        return c;
    });
    if (otherCase != brand) {
        const std::u16string other = u"<article>" + otherCase + u"</article>";
        EXPECT_EQ(ExtractProxyList(other), otherCase);
    }
}

struct Case
{
    const char* name;
    std::u16string page;
    std::u16string list;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ExtractProxyListCases : public testing::TestWithParam<Case>
{
};

TEST_P(ExtractProxyListCases, GivesTheListText)
{
    EXPECT_EQ(ExtractProxyList(GetParam().page), GetParam().list);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ExtractProxyListCases,
    testing::Values(
        Case{"EmptyPage", u"", u""}, Case{"OnlyBlanks", u" \t\r\n", u""},
        Case{"NeitherMarker", u"<ul>" + kE + u"</ul>", u""},
        Case{"NoEndMarker", u"<article><ul>" + kE + u"</ul>", u""},
        Case{"EndMarkerOnlyBeforeStart", u"</article><article><ul>" + kE + u"</ul>", u""},
        Case{"EmptyElement", u"x<article></article>y", u""},
        Case{"OnlyBlanksInElement", u"<article> \t\r\n </article>", u""},
        // Without the exact start marker everything from the first non-blank code unit up to the
        // first end marker goes through the replacements, head markup included.
        Case{"StartTagWithAttributes",
             u"\r\n  <h1>Top</h1><article class=\"list\"><ul>" + kE + u"</ul></article>",
             u"<h1>Top</h1><article class=\"list\">\r\n" + kL},
        Case{"EndMarkerBeforeAndBehindStart",
             u"<p>A</p></article><article><ul>" + kE + u"</ul></article><p>B</p>", u"\r\n" + kL},
        Case{"TwoArticlesOnlyFirstCounts",
             u"<article><ul>" + kE + u"</ul></article><article><ul>" +
                 Entry(u"203.0.113.9", u"1080", u"S", u"B") + u"</ul></article>",
             u"\r\n" + kL},
        Case{"NestedStartMarkerRemoved",
             u"<article><ul>" + kE + u"<article><ul>" + kE + u"</ul></article></ul></article>",
             u"\r\n" + kL + u"\r\n" + kL},
        Case{"LineFeedsOnly", u"<article>\n<ul>\n" + kE + u"\n</ul>\n</article>",
             u"\n\n\r\n" + kL + u"\n"},
        Case{"CarriageReturnsOnly", u"<article>\r<ul>\r" + kE + u"\r</ul>\r</article>",
             u"\r\r\r\n" + kL + u"\r"},
        Case{"DoubledLineEndLeavesOneBreak", u"<article><ul>\r\r\n\n" + kE + u"</ul></article>",
             u"\r\n\r\n" + kL},
        Case{"MarkupVariantsStayVerbatim",
             u"<article><ul><li class=\"odd\"><div class='ip'>1</div><DIV class=\"port\">2</div>"
             u"<div  class=\"type\">3</div><span>&amp;</span></li></ul></article>",
             u"<li class=\"odd\"><div class='ip'>1<DIV class=\"port\">2<div  class=\"type\">3"
             u"<span>&amp;</span>"},
        Case{"EveryClosingDivRemoved",
             u"<article><div class=\"note\">hi</div><ul>" + kE + u"</ul></article>",
             u"<div class=\"note\">hi\r\n" + kL},
        Case{"HeadingInFrontOfListOnFirstLine",
             u"<article><h2>Today</h2><ul>" + kE + u"</ul></article>", u"<h2>Today</h2>\r\n" + kL},
        Case{"IndentationMovesToPreviousLine",
             u"<article>\r\n<ul>\r\n  " + kE + u"\r\n  " + kE + u"\r\n</ul>\r\n</article>",
             u"  \r\n" + kL + u"  \r\n" + kL},
        Case{"TextAfterLastEntryEndsLastLine", u"<article><ul>" + kE + u"</ul> more \t</article>",
             u"\r\n" + kL + u" more"},
        // A replacement never finds what its own removal joins together; a later one does.
        Case{"JoinedOccurrenceNotFoundBySameReplacement", u"<article><ul<ul>></article>", u"<ul>"},
        Case{"JoinedOccurrenceFoundByLaterReplacement", u"<article><l</div>i>x</article>", u"x"},
        // Trim removes U+0000..U+0020 only; U+00A0 and U+3000 stay.
        Case{"TrimKeepsWideBlanks", std::u16string(u"\0\x1f <p>", 6) + u"\u3000</article>\u00a0",
             u"<p>\u3000"},
        Case{"TrimRemovesControlCharacters", u"<article>x\u00a0\x01\x1f \t</article>", u"x\u00a0"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(ExtractProxyList, HostilePageOfSearchTextsCollapses)
{
    std::u16string page = u"<article>";
    for (int i = 0; i < 200000; ++i)
        page += u"<li></li><div class=\"ip\"></div>\r\n";
    page += u"</article>";
    std::u16string expected;
    for (int i = 0; i < 200000; ++i)
        expected += u"\r\n";
    EXPECT_EQ(ExtractProxyList(page), expected);
}

TEST(TextPrimitives, FindTrimReplaceAll)
{
    using namespace textprimitives;
    EXPECT_EQ(Find(u"", u"a"), 0u);
    EXPECT_EQ(Find(u"abc", u""), 0u);
    EXPECT_EQ(Find(u"abcabc", u"bc"), 2u);
    EXPECT_EQ(Find(u"abc", u"x"), 0u);
    EXPECT_EQ(Trim(u" \t\r\n"), u"");
    EXPECT_EQ(Trim(u"\u3000a\u00a0"), u"\u3000a\u00a0");
    EXPECT_EQ(ReplaceAll(u"aaa", u"aa", u"X"), u"Xa");
    EXPECT_EQ(ReplaceAll(u"abab", u"ab", u"ab"), u"abab");
    EXPECT_EQ(ReplaceAll(u"abc", u"", u"X"), u"abc");
    EXPECT_EQ(ReplaceAll(u"", u"a", u"X"), u"");
}

TEST(ProxyListKind, PagesInFetchOrder)
{
    ASSERT_EQ(kProxyListKinds.size(), 3u);
    EXPECT_EQ(kProxyListKinds[0].pagePath, "/proxy/index.php");
    EXPECT_EQ(kProxyListKinds[1].pagePath, "/proxy/socks4.php");
    EXPECT_EQ(kProxyListKinds[2].pagePath, "/proxy/socks5.php");
    std::string host = "http://" + std::string(settings::ProxySourceHost);
    if (settings::ProxySourcePort != 80)
        host += ":" + std::to_string(settings::ProxySourcePort);
    EXPECT_EQ(PageUrl(ProxyListKind::Socks4), host + "/proxy/socks4.php");
}

} // namespace

namespace {

// The one-pass form must agree with the replacements applied one after the other, on texts built
// from the very pieces that make joins, partial tags and brand texts interact.
TEST(ListReplacements, OnePassAgreesWithTheReplacementsInOrder)
{
    const std::u16string brand(settings::SourceBrandText);
    const std::u16string pieces[] = {u"<article>",
                                     u"<ul>",
                                     u"</ul>",
                                     u"<div class=\"ip\">",
                                     u"</div>",
                                     u"<div class=\"port\">",
                                     u"<div class=\"type\">",
                                     u"<div class=\"addr\">",
                                     u"</li>",
                                     u"<li>",
                                     u"<",
                                     u">",
                                     u"\r",
                                     u"\n",
                                     u"\r\n",
                                     u" ",
                                     u"x",
                                     u"li",
                                     u"/",
                                     u"div",
                                     brand,
                                     brand.substr(0, brand.size() / 2),
                                     brand.substr(brand.size() / 2),
                                     u"北京"};
    std::mt19937 random(7);
    int onePassUsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::u16string text;
        const int count = int(random() % 12);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % std::size(pieces)];
        const std::optional<std::u16string> onePass = listreplacements::InOnePass(text);
        if (!onePass)
            continue;
        ++onePassUsed;
        ASSERT_EQ(*onePass, listreplacements::InOrder(text)) << "round " << round;
    }
    EXPECT_GT(onePassUsed, 1000); // the comparison really ran
}

} // namespace

namespace {

// The cleanup's steps exactly as written: the cuts, the trims, the replacements one by one.
std::u16string ExtractByTheSteps(std::u16string_view page)
{
    using namespace textprimitives;
    std::u16string_view kept = page;
    if (const std::size_t start = Find(kept, u"<article>"); start != 0)
        kept.remove_prefix(start - 1);
    kept = Trim(kept);
    const std::size_t end = Find(kept, u"</article>");
    if (end == 0)
        return {};
    return listreplacements::InOrder(Trim(kept.substr(0, end - 1)));
}

// The one pass also does the end cut and the trim in front of it, splits tags at line breaks,
// follows the brand text across removed tags and copies runs eight units at a time: pages made of
// pieces that meet at all of those places must come out as the steps give them.
TEST(ExtractProxyList, OnePassAgreesWithTheStepsAsWritten)
{
    const std::u16string brand(settings::SourceBrandText);
    const std::u16string pieces[] = {u"<article>",
                                     u"</article>",
                                     u"</arti",
                                     u"cle>",
                                     u"<ul>",
                                     u"</ul>",
                                     u"<u",
                                     u"l>",
                                     u"<div class=\"ip\">",
                                     u"<div class=\"port\">",
                                     u"<div class=\"type\">",
                                     u"<div class=\"",
                                     u"addr\">",
                                     u"</div>",
                                     u"<li>",
                                     u"</li>",
                                     u"<l",
                                     u"i>",
                                     u"<b " + brand + u">",
                                     u"<",
                                     u">",
                                     u"\r",
                                     u"\n",
                                     u"\r\n",
                                     u" ",
                                     u"\t",
                                     u"x",
                                     u"198.51.100.7",
                                     brand,
                                     brand.substr(0, 1),
                                     brand.substr(1),
                                     u"北京 电信"};
    std::mt19937 random(11);
    int onePassUsed = 0;
    for (int round = 0; round < 40000; ++round) {
        std::u16string page;
        const int count = int(random() % 16);
        for (int i = 0; i < count; ++i)
            page += pieces[random() % std::size(pieces)];
        ASSERT_EQ(ExtractProxyList(page), ExtractByTheSteps(page)) << "round " << round;
        if (onepasscleanup::ReplaceInFrontOfEndMarker(textprimitives::Trim(page)))
            ++onePassUsed;
    }
    EXPECT_GT(onePassUsed, 4000); // most pages took the one pass
}

} // namespace
