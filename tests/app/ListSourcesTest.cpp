// 一键获取 with list sources, on Qt's offscreen platform: the built-in site's lines first, then
// each source's new entries as it arrives, the same proxy once per list, a failed source costing
// only its own entries and never opening a box.
#include "ListSources.h"

#include "ConfigPaths.h"
#include "ListPageReply.h"
#include "ModalWatcher.h"
#include "ScriptedHttpServer.h"
#include "SystemTray.h"
#include "Unit1.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QuillboxSettings.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>

namespace {

using namespace std::chrono_literals;

class ListSourcesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OverrideSystemTrayAvailableForTesting(true);
        site = std::make_unique<ScriptedHttpServer>(settings::ProxySourcePort);
        site->Enqueue(ListPageReply("192.0.2.1"));
        site->Enqueue(ListPageReply("192.0.2.4"));
        site->Enqueue(ListPageReply("192.0.2.5"));
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override
    {
        form.reset();
        site.reset();
        std::ofstream(userconfig::SourcesPath()) << "# no sources in the tests\n";
        OverrideSystemTrayAvailableForTesting(std::nullopt);
    }
    static void WriteSources(const std::string& text)
    {
        std::ofstream(userconfig::SourcesPath()) << text;
    }
    std::unique_ptr<ScriptedHttpServer> site;
    std::unique_ptr<TForm1> form;
};

TEST_F(ListSourcesTest, SourcesFollowTheBuiltInLinesAsTheyArriveEachProxyOnce)
{
    ScriptedHttpServer lists;
    // The first source at once, the second a second later: the lists fill in between.
    lists.Enqueue(HttpReply(200, "OK",
                            "192.0.2.1:8080\n198.51.100.1:3128\nsocks5://u:p@198.51.100.2:1080\n"
                            "198.51.100.1:3128\n8.8.8.8:3128\n"));
    ScriptedHttpServer slow;
    slow.Enqueue(ScriptedReply{HttpReply(200, "OK", "198.51.100.3:80\n"), 1500ms});
    const std::filesystem::path file =
        std::filesystem::path(userconfig::SourcesPath()).replace_filename("我的 列表.txt");
    std::ofstream(file) << "socks4://203.0.113.9:1080\n198.51.100.1:3128\n";
    const std::string lines[] = {
        "# sources of the test",
        "http " + lists.Url("/first.txt"),
        "http " + slow.Url("/second.txt"),
        "socks5 http://127.0.0.1:9/refused.txt",
        "#http " + lists.Url("/disabled.txt"),
        "http " + file.string(),
    };
    std::string fileText;
    for (const std::string& line : lines)
        fileText += line + "\n";
    WriteSources(fileText);

    // Seen from the event loop while the second source is still on its way.
    QString httpListMeanwhile;
    auto* watch = new QTimer(form.get());
    watch->setInterval(10);
    QObject::connect(watch, &QTimer::timeout, watch, [&] {
        if (!slow.Requests().empty() && form->Memo1->toPlainText().contains("198.51.100.1")) {
            httpListMeanwhile = form->Memo1->toPlainText();
            watch->stop();
        }
    });
    watch->start();
    const ModalWatcher boxes;

    form->Button5->click();

    // Lists as text: a failed comparison shows them readably.
    const auto text = [](const QString& list) {
        return list.toStdString();
    };
    // Each source line names where its proxy is, from the offline database: 192.0.2.0/24 and
    // 198.51.100.0/24 are nowhere, 203.0.113.0/24 lies in APNIC's 203.0.0.0/8 (Australia, no
    // AS), 8.8.8.8 is Google's in the United States.
    EXPECT_EQ(text(httpListMeanwhile), text(QStringLiteral("\n192.0.2.1 8080 HTTP Somewhere"
                                                           "\n198.51.100.1 3128 HTTP 未知"
                                                           "\n8.8.8.8 3128 HTTP 美国 GOOGLE")));
    EXPECT_EQ(text(form->Memo1->toPlainText()),
              text(QStringLiteral("\n192.0.2.1 8080 HTTP Somewhere"
                                  "\n198.51.100.1 3128 HTTP 未知"
                                  "\n8.8.8.8 3128 HTTP 美国 GOOGLE"
                                  "\n198.51.100.3 80 HTTP 未知")));
    EXPECT_EQ(
        text(form->Memo2->toPlainText()),
        text(QStringLiteral("\n192.0.2.4 8080 HTTP Somewhere\n203.0.113.9 1080 SOCKS4 澳大利亚")));
    EXPECT_EQ(
        text(form->Memo3->toPlainText()),
        text(QStringLiteral("\n192.0.2.5 8080 HTTP Somewhere\nu:p@198.51.100.2 1080 SOCKS5 未知")));
    EXPECT_TRUE(boxes.Seen().empty()) << "a failed source opened a box";
    EXPECT_EQ(lists.Requests().size(), 1u); // the disabled source was not asked

    const ListSources& sources = *form->Sources();
    using State = SourceOutcome::State;
    const SourceOutcome first = sources.LastOutcome(lists.Url("/first.txt"));
    EXPECT_EQ(first.state, State::Fetched);
    EXPECT_EQ(first.entries, 3u); // its repeats and the built-in line are not counted
    EXPECT_EQ(sources.LastOutcome("http://127.0.0.1:9/refused.txt").state, State::Failed);
    EXPECT_EQ(sources.LastOutcome("http://127.0.0.1:9/refused.txt").failure, "连接被拒绝");
    EXPECT_EQ(sources.LastOutcome(lists.Url("/disabled.txt")).state, State::NotFetched);

    // What the sources added is no edit of the user's to undo; the user's own edits still are.
    const QString filled = form->Memo1->toPlainText();
    EXPECT_FALSE(form->Memo1->document()->isUndoAvailable());
    form->Memo1->moveCursor(QTextCursor::End);
    QTest::keyClicks(form->Memo1, QStringLiteral("x"));
    EXPECT_EQ(form->Memo1->toPlainText(), filled + "x");
    form->Memo1->undo();
    EXPECT_EQ(text(form->Memo1->toPlainText()), text(filled));
    std::filesystem::remove(file);
}

// A source whose first location fails is read from its mirror; an alternative commented out is
// never asked; and the result, which says so, is still known to the window of the next run.
TEST_F(ListSourcesTest, AMirrorStandsInAndItsResultOutlivesTheWindow)
{
    ScriptedHttpServer mirror;
    mirror.Enqueue(HttpReply(200, "OK", "198.51.100.8:8080\n"));
    ScriptedHttpServer commented;
    commented.Enqueue(HttpReply(200, "OK", "198.51.100.9:8080\n"));
    const std::string address = "http://127.0.0.1:9/refused.txt | #" + commented.Url("/c.txt") +
                                " | " + mirror.Url("/m.txt");
    WriteSources("http " + address + "\n");
    const ModalWatcher boxes;

    form->Button5->click();

    const QString mirrorHost = QStringLiteral("127.0.0.1:%1").arg(mirror.port());
    EXPECT_EQ(form->Memo1->toPlainText().toStdString(),
              "\n192.0.2.1 8080 HTTP Somewhere\n198.51.100.8 8080 HTTP 未知");
    EXPECT_TRUE(commented.Requests().empty());
    EXPECT_TRUE(boxes.Seen().empty());
    const SourceOutcome outcome = form->Sources()->LastOutcome(address);
    EXPECT_EQ(outcome.state, SourceOutcome::State::Fetched);
    EXPECT_EQ(outcome.entries, 1u);
    EXPECT_EQ(outcome.answeredBy, mirrorHost.toStdString());
    EXPECT_EQ(outcome.misses, (std::vector<SourceOutcome::Miss>{{"127.0.0.1:9", "连接被拒绝"}}));
    EXPECT_NE(outcome.at, std::chrono::system_clock::time_point{});

    // The next run, before any fetch: seconds are what the file keeps of the time.
    form.reset();
    form = std::make_unique<TForm1>();
    SourceOutcome kept = outcome;
    kept.at = std::chrono::time_point_cast<std::chrono::seconds>(outcome.at);
    EXPECT_EQ(form->Sources()->LastOutcome(address), kept);
}

// The button and the tray item open the dialog over the same file, with each source's last
// result; nothing is written without 确定.
TEST_F(ListSourcesTest, TheButtonAndTheTrayItemOpenTheSourcesDialog)
{
    WriteSources("http http://127.0.0.1:9/a.txt\n");
    for (const auto& open :
         std::vector<std::function<void()>>{[this] { form->Button_Sources->click(); },
                                            [this] {
                                                form->N_Sources->trigger();
                                            }}) {
        QString title;
        int rows = -1;
        QTimer::singleShot(0, form.get(), [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            if (auto* table = dialog->findChild<QTableWidget*>())
                rows = table->rowCount();
            else if (auto* view = dialog->findChild<QAbstractItemView*>())
                rows = view->model()->rowCount();
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        open();
        EXPECT_EQ(title.toStdString(), "列表来源");
        EXPECT_EQ(rows, 1);
    }
    std::ifstream file(userconfig::SourcesPath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
              "http http://127.0.0.1:9/a.txt\n");
}

// 退出 while a source stalls: the fetch ends within a second and the window goes.
TEST_F(ListSourcesTest, ExitWhileASourceStallsEndsTheFetchAtOnce)
{
    ScriptedHttpServer stalling;
    stalling.Enqueue(ScriptedReply{HttpReply(200, "OK", "198.51.100.1:80\n"), 20s});
    WriteSources("http " + stalling.Url("/stalls.txt") + "\n");
    form->setAttribute(Qt::WA_DeleteOnClose); // as the program entry does
    bool destroyed = false;
    QObject::connect(form.get(), &QObject::destroyed, [&] { destroyed = true; });
    QElapsedTimer sinceExit;
    auto* watch = new QTimer(form.get());
    watch->setInterval(10);
    QObject::connect(watch, &QTimer::timeout, watch, [&, watch] {
        if (stalling.Requests().empty())
            return;
        watch->stop();
        sinceExit.start();
        form->N3->trigger(); // 退出 from the tray menu
    });
    watch->start();

    form->Button5->click();

    ASSERT_TRUE(sinceExit.isValid()) << "the source was never asked";
    EXPECT_LT(sinceExit.elapsed(), 1000);
    EXPECT_TRUE(form->Memo1->toPlainText().endsWith(QStringLiteral("Somewhere")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return destroyed; }, 10000));
    (void)form.release(); // deleted by the close
}

} // namespace
