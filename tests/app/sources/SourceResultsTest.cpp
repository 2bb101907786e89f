// Each source's last result kept in $XDG_STATE_HOME/quillbox between runs: what one run records
// and saves, the next one reads, and the 列表来源 dialog shows it with its time.
#include "SourceResults.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "SourcesDialog.h"

#include <QTableWidget>
#include <QTest>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = SourceOutcome::State;

namespace {

using SourceResultsTest = ConfigAndStateHome;

// 2026-12-15 08:30:00 UTC
const std::chrono::system_clock::time_point kAt{std::chrono::seconds(1797323400)};

} // namespace

// Two objects on the same path stand for two runs: the second is given nothing but the path, so
// what it returns has come through the file.
TEST_F(SourceResultsTest, ResultsOfOneRunAreTheNextRunsLastResults)
{
    // The whole text with its " | " is the key, not one of the two addresses in it.
    const std::string mirrored = "https://a.example/x.txt | https://cdn.example/x.txt";
    // Holds a real tab, the character that separates the fields of the file, and percent signs.
    // The tab must not split the line, and %20 must come back as these three characters, not as a
    // space.
    const std::string odd = "/srv/tab\there%20and 100%.txt";
    const SourceOutcome fromMirror{
        State::Fetched, 1234, 800ms, "", 7, "cdn.example", {{"a.example", "无法解析"}}, kAt};
    // Has a tab in a mirror's name as well, and a time 60 s later than the other result, so mixing
    // up the two would show.
    const SourceOutcome failed{State::Failed,
                               0,
                               10000ms,
                               "超时",
                               0,
                               "",
                               {{"a.example", "证书无效"}, {"tab\there", "超时"}},
                               kAt + 60s};
    {
        SourceResults run(userconfig::SourceResultsPath());
        EXPECT_EQ(run.Last(mirrored), SourceOutcome{}); // no file yet
        run.Record(mirrored, fromMirror);
        run.Record(odd, failed);
        run.Record("https://gone.example/", fromMirror); // no longer in the sources file
        std::string error;
        // The list names the sources whose results are kept. A recorded one that is not listed is
        // dropped, and a listed one without a result reads back as a default SourceOutcome.
        ASSERT_TRUE(run.Save({mirrored, odd, "https://never.example/"}, error)) << error;
    }
    EXPECT_EQ(ModeOf(userconfig::SourceResultsPath()), 0600u);
    EXPECT_TRUE(OthersIn(userconfig::StateFolder(), "source-results.txt").empty());

    SourceResults next(userconfig::SourceResultsPath());
    EXPECT_EQ(next.Last(mirrored), fromMirror);
    EXPECT_EQ(next.Last(odd), failed);
    EXPECT_EQ(next.Last("https://gone.example/"), SourceOutcome{});
    EXPECT_EQ(next.Last("https://never.example/"), SourceOutcome{});

    // Lines that do not read are skipped; the rest still count.
    const std::string good = SourceResultsBytes({{mirrored, fromMirror}});
    // The first line has a word for its count, the second an unknown state, and the third a single
    // field after the address. They share one address, so one lookup below covers all three.
    WriteBytes(userconfig::SourceResultsPath(),
               "1797323400\tfetched\tmany\t0\t1\t\t\thttps://bad.example/\n"
               "1797323400\tmaybe\t1\t0\t1\t\t\thttps://bad.example/\n"
               "1797323400\tfailed\t0\t0\t1\t超时\t\thttps://bad.example/\tonly-where\n" +
                   good);
    SourceResults damaged(userconfig::SourceResultsPath());
    EXPECT_EQ(damaged.Last("https://bad.example/"), SourceOutcome{});
    EXPECT_EQ(damaged.Last(mirrored), fromMirror);
}

// The dialog opened before the first fetch of a run shows what the run before found, and when.
TEST_F(SourceResultsTest, TheDialogShowsTheLastRunsResultAndItsTime)
{
    // Only the first of these two sources gets a result, so the second row shows the text and the
    // empty time of one never fetched.
    WriteBytes(userconfig::SourcesPath(),
               "http https://a.example/x.txt | https://cdn.example/x.txt\n"
               "socks5 https://b.example/5.txt\n");
    {
        SourceResults earlier(userconfig::SourceResultsPath());
        earlier.Record(
            "https://a.example/x.txt | https://cdn.example/x.txt",
            {State::Fetched, 20, 1200ms, "", 0, "cdn.example", {{"a.example", "超时"}}, kAt});
        std::string error;
        ASSERT_TRUE(earlier.Save({"https://a.example/x.txt | https://cdn.example/x.txt"}, error));
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SourceResults results(userconfig::SourceResultsPath());
    // The callback holds results by reference; it is declared before the dialog and so outlives
    // it.
    SourcesDialog dialog(userconfig::SourcesPath(),
                         [&](const std::string& address) { return results.Last(address); });
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QTableWidget* table = dialog.Table();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, SourcesDialog::ResultColumn)->text(),
              "20 条，1.2 秒，来自 cdn.example（a.example：超时）");
    // Compared as local time, which is why TZ is set to UTC before the dialog is built: 1797323400
    // is 08:30 there.
    EXPECT_EQ(table->item(0, SourcesDialog::ResultTimeColumn)->text(), "2026-12-15 08:30");
    EXPECT_EQ(table->item(1, SourcesDialog::ResultColumn)->text(), "未获取");
    EXPECT_EQ(table->item(1, SourcesDialog::ResultTimeColumn)->text(), "");
    ::unsetenv("TZ");
    ::tzset();
}
