// The check window on Qt's offscreen platform with real proxies on 127.0.0.1 (tinyproxy,
// microsocks), refused and silent ports, and a scripted HTTP server as the check address.
#include "CheckWindow.h"

#include "BuiltNetworkModule.h"
#include "CheckColumns.h"
#include "CheckSession.h"
#include "CheckWindows.h"
#include "ConfigPaths.h"
#include "FileSizeLimit.h"
#include "JudgeServer.h"
#include "ModalWatcher.h"
#include "OpenFileLimit.h"
#include "OwnCountryFile.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QuillboxSettings.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// This test program does not sit beside the network module as the program does.
const testing::Environment* const kModule =
    testing::AddGlobalTestEnvironment(new BuiltNetworkModule);

// Two seconds at most for one proxy, so that even silent ports are done well within the 15 seconds
// WaitUntilFinished() allows.
CheckLimits ShortLimits()
{
    CheckLimits limits;
    limits.connectTimeout = 1000ms;
    limits.totalTimeout = 2000ms;
    return limits;
}

// The line break comes first, so calls can be joined with + into one list. The empty first line
// this leaves is not counted among the skipped lines.
QString Line(std::uint16_t port, const char* rest)
{
    return QStringLiteral("\r\n127.0.0.1 %1 %2").arg(port).arg(QString::fromUtf8(rest));
}

// The table's column as shown, top to bottom.
QStringList Column(const CheckWindow& window, int column)
{
    // Read through the view's model, so the cells follow the current sorting and not the order of
    // the list.
    QStringList cells;
    const QAbstractItemModel* model = window.Table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        cells << model->index(row, column).data().toString();
    return cells;
}

// The marker keeps a file that cannot be opened apart from an empty one when a comparison fails.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Gives each test its own check address with replies waiting, and helpers to start proxies, make a
// window and wait for its check. Windows are pointed at the target server, so a working proxy
// needs no outside network.
class CheckWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Every check through a working proxy ends in one GET of the check address.
        for (int i = 0; i < 16; ++i)
            target.Enqueue(
                HttpReply(200, "OK", "<html>list</html>", "Content-Type: text/html\r\n"));
    }
    std::unique_ptr<ProxyServer> StartProxy(ProxyServerKind kind)
    {
        std::string whyNot;
        std::unique_ptr<ProxyServer> server = ProxyServer::Start(kind, whyNot);
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. The
        // caller gets null on failure and must test for it before using the server.
        EXPECT_NE(server, nullptr) << ProgramOf(kind) << ": " << whyNot;
        return server;
    }
    std::unique_ptr<CheckWindow> MakeWindow(ProxyProtocol protocol, const char* caption)
    {
        return std::make_unique<CheckWindow>(protocol, QString::fromUtf8(caption),
                                             target.Url("/proxy/index.php"), ShortLimits());
    }
    static bool WaitUntilFinished(CheckWindow& window)
    {
        // The wait runs the event loop, without which queued results would not reach the window.
        // It gives false when the check still runs after 15 seconds.
        return QTest::qWaitFor([&] { return !window.Checking(); }, 15000);
    }

    // As a member of the base fixture it outlives the windows that tests and derived fixtures
    // hold, so the check address stays up until they are gone.
    ScriptedHttpServer target;
};

// Each check takes quillbox.conf as it is when the check starts; without the file the list page
// is checked for any 2xx answer, with type detection, no HTTPS question and no judge.
TEST(CheckSetup, ComesFromTheSettingsFileAsItIsWhenTheCheckStarts)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // Kept to be put back at the end, because the environment is shared by all tests in the
    // process. A null value means the variable was not set, which is not the same as set but
    // empty.
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

    // Read while the folder is still empty, so these are the values that hold without a file.
    const CheckSetup defaults = CheckSetupFromSettingsFile();
    EXPECT_EQ(defaults.checkUrl, std::string(settings::CheckUrl));
    EXPECT_EQ(defaults.options.expect, "");
    EXPECT_EQ(defaults.options.httpsUrl, "");
    EXPECT_EQ(defaults.options.judgeUrl, ""); // the public judge only when the file names it
    EXPECT_TRUE(defaults.options.detectType);
    EXPECT_EQ(defaults.limits.totalTimeout, std::chrono::seconds(10));

    ASSERT_TRUE(QDir(config.path()).mkpath(QStringLiteral("quillbox")));
    QFile file(config.path() + QStringLiteral("/quillbox/quillbox.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The values differ from the defaults checked above, so a key that was not read would show:
    // timeout, for one, goes from 10 to 3 seconds. The Chinese text checks that the file is read
    // as UTF-8.
    file.write("[check]\nurl = http://127.0.0.1:9/page\nexpect = 代理列表\ntimeout = 3\n"
               "connect_timeout = 2\nparallel = 7\nhttps_url = https://127.0.0.1:9/\n"
               "detect_type = false\njudge_url = http://127.0.0.3:9/get\n");
    // Closing writes out what QFile still buffers; the next read opens the file anew and would
    // otherwise find it empty or short.
    file.close();
    const CheckSetup changed = CheckSetupFromSettingsFile();
    EXPECT_EQ(changed.checkUrl, "http://127.0.0.1:9/page");
    EXPECT_EQ(changed.options.expect, "代理列表");
    EXPECT_EQ(changed.options.httpsUrl, "https://127.0.0.1:9/");
    EXPECT_FALSE(changed.options.detectType);
    EXPECT_EQ(changed.options.judgeUrl, "http://127.0.0.3:9/get");
    EXPECT_EQ(changed.limits.totalTimeout, std::chrono::seconds(3));
    EXPECT_EQ(changed.limits.connectTimeout, std::chrono::seconds(2));
    EXPECT_EQ(changed.limits.maxConcurrent, 7u);

    // Putting back an empty value for a variable that was unset would leave it set, so the two
    // cases part here.
    if (before.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", before);
}

TEST_F(CheckWindowTest, WorkingAndDeadProxiesFillTheTableProgressAndCopies)
{
    const std::unique_ptr<ProxyServer> tinyproxy = StartProxy(ProxyServerKind::Tinyproxy);
    ASSERT_NE(tinyproxy, nullptr);
    RefusingPort refused1;
    RefusingPort refused2;
    // Three usable entries among five lines with text. "not a proxy" has no address, and 99999 is
    // above 65535, the highest port, so 2 lines are skipped; the blank line counts as neither.
    const QString list = Line(refused1.port(), "HTTP 北京 电信") +
                         Line(tinyproxy->port(), "HTTP 本机") +
                         QStringLiteral("\r\nnot a proxy\r\n\r\n") + Line(refused2.port(), "高匿") +
                         QStringLiteral("\r\n127.0.0.1:99999 HTTP");
    const QString listBefore = list;
    const std::unique_ptr<CheckWindow> window = MakeWindow(ProxyProtocol::Http, "HTTP代理");

    window->ShowList(list);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("代理检测 - HTTP代理"));
    EXPECT_TRUE(window->isVisible());
    // No event has been handled since ShowList(), so the window has to count as checking from the
    // call itself and not from the first result.
    EXPECT_TRUE(window->Checking());
    EXPECT_EQ(window->StopButton()->text(), QStringLiteral("停止(&S)"));
    EXPECT_FALSE(window->SkippedLabel()->isHidden());
    EXPECT_TRUE(window->SkippedLabel()->text().startsWith(QStringLiteral("2 行")));

    ASSERT_TRUE(WaitUntilFinished(*window));
    EXPECT_EQ(window->StopButton()->text(), QStringLiteral("重新检测(&R)"));
    // The total is 3, the entries that could be read; the two skipped lines are not part of it.
    EXPECT_EQ(window->Progress()->text(), QStringLiteral("已检测 3 / 3，可用 1"));
    EXPECT_EQ(Column(*window, 0), QStringList({"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(Column(*window, 1),
              QStringList({QString::number(refused1.port()), QString::number(tinyproxy->port()),
                           QString::number(refused2.port())}));
    EXPECT_EQ(Column(*window, 2), QStringList({"HTTP", "HTTP", "高匿"}));
    EXPECT_EQ(Column(*window, 3), QStringList({"北京 电信", "本机", ""}));
    // The rows keep the order of the list, whichever result came in first.
    EXPECT_EQ(Column(*window, 4),
              QStringList({"不可用（连接被拒绝）", "可用", "不可用（连接被拒绝）"}));
    const QStringList latency = Column(*window, int(CheckColumn::Latency));
    bool numeric = false;
    // Zero is a fair value over loopback, but toInt() also gives 0 for text that is no number. The
    // flag tells the two apart.
    EXPECT_GE(latency[1].toInt(&numeric), 0);
    EXPECT_TRUE(numeric) << latency[1].toStdString();
    EXPECT_EQ(latency[0], QString());
    EXPECT_EQ(latency[2], QString());

    // One address and port per line, with a line break after the last one too. The link form below
    // only puts the scheme in front.
    const QString hostPort = QStringLiteral("127.0.0.1:%1\n").arg(tinyproxy->port());
    window->CopyWorkingButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), hostPort);
    window->CopyLinksButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://") + hostPort);

    // Ctrl+C in the table copies the selected rows as shown.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Ctrl+C is meant for the table, so it takes the focus first; the shortcut acts on the
    // selection made next.
    window->Table()->setFocus();
    window->Table()->selectAll();
    QTest::keySequence(window->Table(), QKeySequence::Copy);
    // Eight cells a row with tabs between them. HTTPS and anonymity show a dash because neither
    // was asked here, while the latency of a failed proxy is empty, so those rows end in a tab.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("127.0.0.1\t%1\tHTTP\t北京 电信\t不可用（连接被拒绝）\t—\t—\t\n"
                             "127.0.0.1\t%2\tHTTP\t本机\t可用\t—\t—\t%3\n"
                             "127.0.0.1\t%4\t高匿\t\t不可用（连接被拒绝）\t—\t—\t\n")
                  .arg(refused1.port())
                  .arg(tinyproxy->port())
                  .arg(latency[1])
                  .arg(refused2.port()));
    EXPECT_EQ(list, listBefore);
}

TEST_F(CheckWindowTest, SortingByLatencyKeepsWorkingProxiesFirstAndCopiesInThatOrder)
{
    const std::unique_ptr<ProxyServer> socks1 = StartProxy(ProxyServerKind::Microsocks);
    const std::unique_ptr<ProxyServer> socks2 = StartProxy(ProxyServerKind::Microsocks);
    ASSERT_TRUE(socks1 && socks2);
    RefusingPort refused1;
    RefusingPort refused2;
    const std::unique_ptr<CheckWindow> window = MakeWindow(ProxyProtocol::Socks5, "SOCKS5代理");
    QHeaderView* header = window->Table()->horizontalHeader();
    header->setSortIndicator(int(CheckColumn::Latency),
                             Qt::DescendingOrder); // sorted while the results come in
    // Refused and working proxies alternate, so the order of the list alone could not put the two
    // working ones on top.
    window->ShowList(Line(refused1.port(), "SOCKS5") + Line(socks1->port(), "SOCKS5") +
                     Line(refused2.port(), "SOCKS5") + Line(socks2->port(), "SOCKS5"));
    EXPECT_TRUE(window->SkippedLabel()->isHidden());
    ASSERT_TRUE(WaitUntilFinished(*window));
    ASSERT_EQ(window->Progress()->text(), QStringLiteral("已检测 4 / 4，可用 2"));

    // Descending comes first because the header already stands at it. That pass checks the order
    // that formed while results came in; the next two check a change each way.
    for (Qt::SortOrder order : {Qt::DescendingOrder, Qt::AscendingOrder, Qt::DescendingOrder}) {
        SCOPED_TRACE(order == Qt::AscendingOrder ? "ascending" : "descending");
        // Setting the order again would sort afresh and hide a row left in the wrong place while
        // the results arrived.
        if (header->sortIndicatorOrder() != order)
            header->setSortIndicator(int(CheckColumn::Latency),
                                     order); // as a click on 延迟(ms) does
        const QStringList latency = Column(*window, int(CheckColumn::Latency));
        const QStringList state = Column(*window, 4);
        // The working rows stay on top in both directions, since the refused ones have no latency
        // to sort by.
        EXPECT_EQ(state.mid(0, 2), QStringList({"可用", "可用"}));
        EXPECT_EQ(state.mid(2), QStringList({"不可用（连接被拒绝）", "不可用（连接被拒绝）"}));
        // Equal times are allowed, as two loopback proxies may well take the same number of
        // milliseconds.
        EXPECT_TRUE(order == Qt::AscendingOrder ? latency[0].toInt() <= latency[1].toInt()
                                                : latency[0].toInt() >= latency[1].toInt());
        const QStringList ports = Column(*window, 1);
        // Compared with the ports as the table shows them now, so the copied text has to follow
        // each change of the sorting.
        EXPECT_EQ(window->WorkingHostPortText(),
                  QStringLiteral("127.0.0.1:%1\n127.0.0.1:%2\n").arg(ports[0], ports[1]));
        EXPECT_EQ(window->WorkingProxyUrlText(),
                  QStringLiteral("socks5://127.0.0.1:%1\nsocks5://127.0.0.1:%2\n")
                      .arg(ports[0], ports[1]));
    }
}

TEST_F(CheckWindowTest, StopKeepsFinishedResultsAndRecheckStartsOver)
{
    const std::unique_ptr<ProxyServer> tinyproxy = StartProxy(ProxyServerKind::Tinyproxy);
    ASSERT_NE(tinyproxy, nullptr);
    // The silent ports keep two checks open while the proxy's result arrives, which gives a check
    // that is partly done to stop.
    SilentPort silent1;
    SilentPort silent2;
    const std::unique_ptr<CheckWindow> window = MakeWindow(ProxyProtocol::Http, "HTTP代理");
    window->ShowList(Line(silent1.port(), "HTTP") + Line(tinyproxy->port(), "HTTP") +
                     Line(silent2.port(), "HTTP"));
    // This text lasts only until the silent ports time out, 2 seconds after they are asked at the
    // latest, so it is polled for rather than read after a fixed pause.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->Progress()->text() == QStringLiteral("已检测 1 / 3，可用 1"); }, 5000))
        << window->Progress()->text().toStdString();

    window->StopButton()->click();
    // Read straight after the click with no event handled between, so the check must end within
    // the click itself.
    EXPECT_FALSE(window->Checking());
    EXPECT_EQ(window->StopButton()->text(), QStringLiteral("重新检测(&R)"));
    // Stopping turns rows still in progress into unchecked ones and leaves the finished result as
    // it is.
    EXPECT_EQ(Column(*window, 4), QStringList({"未检测", "可用", "未检测"}));
    // The pause runs the event loop, so anything still queued from the stopped check would be
    // delivered now and change the count.
    QTest::qWait(300); // nothing of the stopped check arrives later
    EXPECT_EQ(window->Progress()->text(), QStringLiteral("已检测 1 / 3，可用 1"));

    window->StopButton()->click(); // 重新检测
    EXPECT_TRUE(window->Checking());
    EXPECT_EQ(window->StopButton()->text(), QStringLiteral("停止(&S)"));
    // A new check also drops the result the proxy had, so nothing from the earlier run shows
    // beside the new ones.
    EXPECT_EQ(Column(*window, 4), QStringList({"检测中…", "检测中…", "检测中…"}));
    EXPECT_EQ(window->Progress()->text(), QStringLiteral("已检测 0 / 3，可用 0"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->Progress()->text().startsWith("已检测 1 "); }, 5000));

    // Closed while the silent ports are still open, so there is a running check to end.
    window->close(); // closing stops the check
    EXPECT_FALSE(window->Checking());
    EXPECT_FALSE(window->isVisible());

    // The same list again only raises the window; another list starts a new check.
    window->ShowList(Line(silent1.port(), "HTTP") + Line(tinyproxy->port(), "HTTP") +
                     Line(silent2.port(), "HTTP"));
    EXPECT_TRUE(window->isVisible());
    // The last check was cut short by closing, and even so the same list does not start it again;
    // that is left to the button.
    EXPECT_FALSE(window->Checking());
    window->ShowList(Line(tinyproxy->port(), "HTTP"));
    EXPECT_TRUE(window->Checking());
    ASSERT_TRUE(WaitUntilFinished(*window));
    EXPECT_EQ(window->Progress()->text(), QStringLiteral("已检测 1 / 1，可用 1"));
}

// Files the network module (this process's one child) holds open; 0 while there is none.
std::size_t ModuleOpenFiles()
{
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        // Each stat file begins with the process number, its name, its state and its parent's
        // number. Entries of /proc that are no process fail to read in this form and are passed
        // over.
        std::ifstream stat(process.path() / "stat");
        std::string pid, name, state;
        long parent = 0;
        if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid())
            continue;
        std::error_code ec;
        std::size_t count = 0;
        // The child may end while its folder is walked. With the error code, both opening and
        // stepping on report that instead of throwing, and the loop stops with the count so far.
        for (auto file = std::filesystem::directory_iterator(process.path() / "fd", ec);
             !ec && file != std::filesystem::directory_iterator(); file.increment(ec))
            ++count;
        return count;
    }
    return 0;
}

// 停止 with thousands of proxies in flight (listeners that never answer hold them: one per entry,
// since a list names each address and port once) returns at once.
TEST_F(CheckWindowTest, StopReturnsAtOnceWithThousandsInFlight)
{
    // More than the 4096 checks allowed at once, so every slot can be in use and some entries are
    // still waiting when the check is stopped.
    constexpr int kEntries = 4500;
    // Each listener takes a file of this process, and the extra 100 leave room for its other
    // files. Without this, making the ports below could fail partway.
    ASSERT_GE(RaiseFileLimitFor(kEntries + 100), std::size_t(kEntries) + 100)
        << "the hard open-file limit is too low here";
    std::vector<std::unique_ptr<SilentPort>> silent;
    for (int i = 0; i < kEntries; ++i)
        silent.push_back(std::make_unique<SilentPort>());
    CheckLimits limits;
    // Long enough that no proxy times out while the connections build up. A timeout would count as
    // a result and the 0 / 4500 below would not hold.
    limits.connectTimeout = 20000ms;
    limits.totalTimeout = 30000ms;
    limits.maxConcurrent = 4096;
    CheckWindow window(ProxyProtocol::Http, QStringLiteral("HTTP代理"),
                       target.Url("/proxy/index.php"), limits);
    QString list;
    for (const std::unique_ptr<SilentPort>& port : silent)
        list += Line(port->port(), "HTTP");
    window.ShowList(list);
    // Every check in flight holds a socket in the module. Together with its few other files, a
    // count above 4096 means that the slots are about full.
    ASSERT_TRUE(QTest::qWaitFor([] { return ModuleOpenFiles() > 4096; }, 20000))
        << ModuleOpenFiles() << " files open in the module";

    QElapsedTimer took;
    took.start();
    window.StopButton()->click();
    // The clock covers only the click. Waiting for thousands of connections to close within it
    // would go over the 200 ms.
    EXPECT_LT(took.elapsed(), 200);
    EXPECT_FALSE(window.Checking());
    EXPECT_EQ(window.Progress()->text(), QStringLiteral("已检测 0 / 4500，可用 0"));
}

// Progress as a long check shows it: the count moves at most a few times a second however many
// batches arrive; beside it the rate and the time left while checking, the time taken after.
TEST_F(CheckWindowTest, ProgressShowsTheRateAndTheTimeLeftAFewTimesASecond)
{
    // Refusing ports, and every 50th one silent for 150 ms: the check lasts over a second.
    constexpr int kEntries = 400;
    // Both vectors keep the ports held until the check is over.
    std::vector<std::unique_ptr<RefusingPort>> refused;
    std::vector<std::unique_ptr<SilentPort>> silent;
    QString list;
    for (int i = 0; i < kEntries; ++i) {
        std::uint16_t port = 0;
        // True for 0, 50, 100 and so on up to 350, which makes 8 silent ports. At 150 ms each, one
        // after another, they take 1.2 seconds, enough for several updates of the progress.
        if (i % 50 == 0)
            port = silent.emplace_back(std::make_unique<SilentPort>())->port();
        else
            port = refused.emplace_back(std::make_unique<RefusingPort>())->port();
        list += Line(port, "HTTP");
    }
    CheckLimits limits;
    limits.connectTimeout = 150ms;
    limits.totalTimeout = 150ms;
    limits.maxConcurrent = 1; // one at a time: many small batches
    CheckWindow window(ProxyProtocol::Http, QStringLiteral("HTTP代理"),
                       target.Url("/proxy/index.php"), limits);
    int shown = 0;
    // valueChanged comes only when the number really changes, so this counts the movements of the
    // bar and not the batches that arrived.
    QObject::connect(window.Progress(), &QProgressBar::valueChanged, [&] { ++shown; });
    QStringList rates;
    QElapsedTimer took;
    took.start();
    window.ShowList(list);
    // Nothing has been handled since the start, so there is no rate yet to reckon the time left
    // from.
    EXPECT_EQ(window.RateLabel()->text(), QStringLiteral("每秒 0 个，剩余时间估算中"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The wait calls this again and again, so each text that stays up for a while is
            // caught once, in the order shown.
            if (!rates.contains(window.RateLabel()->text()))
                rates << window.RateLabel()->text();
            return !window.Checking();
        },
        30000));
    const qint64 elapsedMs = took.elapsed();
    // At most one update for each whole interval that passed, with three to spare. Without the
    // limit, 400 results taken one at a time could move the bar up to 400 times.
    EXPECT_LE(shown, elapsedMs / CheckWindow::kProgressIntervalMs + 3)
        << shown << " updates in " << elapsedMs << " ms";
    // One update alone would mean that the bar jumped from empty to full at the end.
    EXPECT_GE(shown, 2);
    // It needs digits for both the rate and the seconds left, so the first text, which is still
    // estimating, does not match.
    const QRegularExpression running(QStringLiteral("^每秒 [0-9.]+ 个，剩余约 [0-9]+ 秒$"));
    EXPECT_TRUE(std::any_of(rates.begin(), rates.end(), [&](const QString& text) {
        return running.match(text).hasMatch();
    })) << rates.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(window.RateLabel()->text().startsWith(QStringLiteral("用时 ")))
        << window.RateLabel()->text().toStdString();
    EXPECT_EQ(window.Progress()->text(), QStringLiteral("已检测 400 / 400，可用 0"));
}

// A check whose every result has arrived is finished, even when Stop() comes before the window
// has heard of the end.
TEST(CheckSessionTest, StopAfterTheLastResultReportsTheCheckAsFinished)
{
    RefusingPort refused;
    // The check address is never reached, since the only proxy refuses the connection.
    CheckSession session("http://127.0.0.1:9/", ShortLimits());
    QSignalSpy finished(&session, &CheckSession::finished);
    QSignalSpy results(&session, &CheckSession::resultsArrived);
    session.Start(ProxyProtocol::Http, {ProxyEntry{"127.0.0.1", refused.port(), u"HTTP", u""}});
    // No events handled meanwhile: the end is known on the worker, not yet here.
    std::this_thread::sleep_for(2s);
    // The thread has only slept since Start(), so the result and the end are still waiting. Stop()
    // must hand over both before it returns, as the counts right below show.
    session.Stop();
    ASSERT_EQ(finished.count(), 1);
    // False says that the check was not cut short, although it was Stop() that brought out the
    // end.
    EXPECT_EQ(finished.at(0).at(0).toBool(), false);
    ASSERT_EQ(results.count(), 1);
    QTest::qWait(100); // the queued end changes nothing
    EXPECT_EQ(finished.count(), 1);
}

// The second check of a list asks first what worked in the first and last what failed; one slot,
// so the results come in the order asked. The table keeps the list's order all the while.
TEST(CheckSessionTest, ASecondCheckAsksTheKnownGoodFirstAndTheKnownDeadLast)
{
    RefusingPort refused1;
    RefusingPort refused2;
    // One reply for each of the two checks, so this proxy works both times.
    ScriptedHttpServer proxy; // answers as an HTTP proxy would, with the page
    for (int i = 0; i < 2; ++i)
        proxy.Enqueue(HttpReply(200, "OK", "list"));
    RefusingPort refused3;
    const auto entry = [](std::uint16_t port) {
        return ProxyEntry{"127.0.0.1", port, u"HTTP", u""};
    };
    CheckLimits oneAtATime = ShortLimits();
    // With more slots a quick refusal could overtake an earlier question, and the order of arrival
    // would no longer show the order asked.
    oneAtATime.maxConcurrent = 1;
    CheckSession session("http://127.0.0.1:9/", oneAtATime);
    // Runs one check to its end and returns the list positions in the order their results arrived.
    // The session is shared by the calls, since what it learned in the first decides the order in
    // the second.
    const auto check = [&](std::vector<ProxyEntry> entries) {
        std::vector<std::size_t> asked;
        QObject::connect(&session, &CheckSession::resultsArrived, &session,
                         [&](const std::vector<CheckResult>& results) {
                             for (const CheckResult& result : results)
                                 asked.push_back(result.index);
                         });
        QSignalSpy finished(&session, &CheckSession::finished);
        session.Start(ProxyProtocol::Http, std::move(entries));
        EXPECT_TRUE(finished.wait(15000));
        // The connected lambda holds a reference to the local vector. Left in place, it would
        // write to a vector that is gone when the next check reports.
        QObject::disconnect(&session, &CheckSession::resultsArrived, &session, nullptr);
        return asked;
    };

    EXPECT_EQ(check({entry(refused1.port()), entry(proxy.port()), entry(refused2.port())}),
              (std::vector<std::size_t>{0, 1, 2}));
    // Position 1 worked before and goes first, 3 is new and comes next, 0 and 2 were refused and
    // go last in list order. The numbers are still positions in the list given, not places in the
    // queue.
    EXPECT_EQ(check({entry(refused1.port()), entry(proxy.port()), entry(refused2.port()),
                     entry(refused3.port())}),
              (std::vector<std::size_t>{1, 3, 0, 2}));
}

// What the judge's direct answer says of the user's country is kept for the gateway's direct
// routes (own-country.txt); a check that learns none, as from a loopback address that is
// nowhere, keeps the one found before.
TEST(CheckSessionTest, EachCheckKeepsTheUsersOwnCountryWhenTheJudgeTellsIt)
{
    std::string whyNot;
    // Its requests leave from 127.0.0.2: only the direct question comes from 127.0.0.1.
    const std::unique_ptr<ProxyServer> proxy =
        ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "", "127.0.0.2");
    ASSERT_NE(proxy, nullptr) << whyNot;
    ScriptedHttpServer target;
    const std::filesystem::path kept = userconfig::OwnCountryPath();
    // Starts without a stored country, so the first step can pass only if its own check writes
    // one. A file that is not there is no error for remove().
    std::filesystem::remove(kept);
    struct Step
    {
        const char* judgeSees; // "": the loopback address itself
        const char* kept;
    };
    // The order matters: the second step learns nothing and must find the CN of the first, and the
    // third shows that a country newly learned replaces the one kept.
    const Step steps[] = {{"114.114.114.114", "CN"}, {"", "CN"}, {"8.8.8.8", "US"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.judgeSees);
        // A new judge for each step, because the address it reports is fixed when it is made.
        JudgeServer judge(JudgeShape::HttpbinJson, step.judgeSees);
        ASSERT_TRUE(judge.Listening());
        // The step checks a single proxy, which fetches the page once.
        target.Enqueue(HttpReply(200, "OK", "list"));
        {
            CheckSession session(target.Url("/"), ShortLimits());
            CheckSetup setup;
            setup.checkUrl = target.Url("/");
            setup.limits = ShortLimits();
            setup.options.judgeUrl = judge.Url();
            // The constructor takes only the address and the limits. The setup repeats both and
            // adds the judge, without which no country would be asked for.
            session.SetSetup(std::move(setup));
            QSignalSpy finished(&session, &CheckSession::finished);
            session.Start(ProxyProtocol::Http,
                          {ProxyEntry{"127.0.0.1", proxy->port(), u"HTTP", u""}});
            ASSERT_TRUE(finished.wait(15000));
            EXPECT_EQ(finished.at(0).at(0).toBool(), false);
            EXPECT_EQ(judge.Answered(), 2u); // directly and through the proxy
        }                                    // the session has written what it keeps
        // Read only after the block above has destroyed the session, since the file may not be
        // written before that.
        EXPECT_EQ(userconfig::LoadOwnCountry(kept), step.kept);
    }
}

// A module that stalls or lingers never holds the window: 停止 and closing return at once.
class MisbehavingModuleWindowTest : public CheckWindowTest,
                                    public testing::WithParamInterface<const char*>
{
protected:
    // Runs the window tests against a module that misbehaves in the way the parameter names. The
    // variable is set before the test starts the module, because a child process gets its
    // environment when it starts.
    void SetUp() override
    {
        CheckWindowTest::SetUp();
        ::setenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR", GetParam(), 1);
        OverrideNetworkModulePathForTesting(kMisbehavingNetworkModule);
    }
    void TearDown() override
    {
        // Path and variable hold for the whole process, so later tests would get the misbehaving
        // module too. The test's window is already gone here, as locals end with the test body.
        OverrideNetworkModulePathForTesting(kBuiltNetworkModule);
        ::unsetenv("QUILLBOX_TEST_MODULE_MISBEHAVIOUR");
    }
};

TEST_P(MisbehavingModuleWindowTest, StopAndCloseReturnAtOnce)
{
    const std::unique_ptr<CheckWindow> window = MakeWindow(ProxyProtocol::Http, "HTTP代理");
    window->ShowList(Line(1, "HTTP") + Line(2, "HTTP"));
    // Gives the module time to start and reach the point where it stalls; stopping sooner would
    // test only the start.
    QTest::qWait(500);
    QElapsedTimer took;
    took.start();
    window->StopButton()->click();
    EXPECT_LT(took.elapsed(), 200);
    EXPECT_FALSE(window->Checking());

    window->StopButton()->click(); // 重新检测
    // The second run has to start even though the module of the first one may not have ended yet.
    EXPECT_TRUE(window->Checking());
    QTest::qWait(500);
    // Starting the timer again sets it back to zero, so the pause before is not counted.
    took.start();
    window->close();
    EXPECT_LT(took.elapsed(), 200);
    EXPECT_FALSE(window->Checking());
}

INSTANTIATE_TEST_SUITE_P(Module, MisbehavingModuleWindowTest,
                         testing::Values("slow-greeting", "half-answer-header",
                                         "finished-then-ignore"),
                         [](const auto& param) {
                             std::string name = param.param;
                             // Test names may hold only letters, digits and underscores, so
                             // "slow-greeting" becomes "slowgreeting".
                             std::erase(name, '-');
                             return name;
                         });

// 设置 opens 检测设置 over the settings file; Esc writes nothing.
// The judge through the network module: each working proxy's anonymity in its column, sorted
// from the most anonymous, its exit address in the cell's tooltip, and both in the CSV.
TEST_F(CheckWindowTest, TheAnonymityColumnShowsSortsAndExports)
{
    std::string whyNot;
    const auto start = [&](const char* extraConfig) {
        std::unique_ptr<ProxyServer> server =
            ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, extraConfig, "127.0.0.2");
        EXPECT_NE(server, nullptr) << whyNot;
        return server;
    };
    // Three proxies that differ only in the headers they add: the first passes on the client's
    // address, the second only shows itself with a Via header, the third gets no extra setting.
    // They are expected to rate as 透明, 普匿 and 高匿.
    const auto naming = start("XTinyproxy Yes\n");
    const auto via = start("DisableViaHeader No\n");
    const auto plain = start("");
    ASSERT_TRUE(naming && via && plain);
    JudgeServer judge;
    ASSERT_TRUE(judge.Listening());
    RefusingPort refused;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    std::unique_ptr<CheckWindow> window = MakeWindow(ProxyProtocol::Http, "HTTP代理");
    // The window asks this function for its setup in place of the settings file. It refers to the
    // judge, which is declared before the window and so outlives it.
    window->SetSetupSource([&] {
        CheckSetup setup;
        setup.checkUrl = target.Url("/proxy/index.php");
        setup.limits = ShortLimits();
        setup.options.judgeUrl = judge.Url();
        return setup;
    });
    window->ShowList(Line(naming->port(), "HTTP") + Line(refused.port(), "HTTP") +
                     Line(via->port(), "HTTP") + Line(plain->port(), "HTTP"));
    ASSERT_TRUE(WaitUntilFinished(*window));
    // Still in list order. The refused proxy never reached the judge, so it has a dash and not a
    // grade.
    EXPECT_EQ(Column(*window, int(CheckColumn::Anonymity)),
              QStringList({"透明", "—", "普匿", "高匿"}));

    window->Table()->horizontalHeader()->setSortIndicator(int(CheckColumn::Anonymity),
                                                          Qt::AscendingOrder);
    EXPECT_EQ(Column(*window, int(CheckColumn::Anonymity)),
              QStringList({"高匿", "普匿", "透明", "—"}));
    const QAbstractItemModel* shown = window->Table()->model();
    // Row 0 is now the third proxy, moved up by the sorting. The judge saw its requests come from
    // 127.0.0.2.
    EXPECT_EQ(shown->index(0, int(CheckColumn::Anonymity)).data(Qt::ToolTipRole).toString(),
              QStringLiteral("出口 127.0.0.2"));
    // Row 3 is the refused proxy. Without an exit address the tooltip must be no value at all, not
    // an empty text.
    EXPECT_FALSE(shown->index(3, int(CheckColumn::Anonymity)).data(Qt::ToolTipRole).isValid());

    const QString csv = folder.filePath(QStringLiteral("all.csv"));
    ASSERT_TRUE(window->ExportTo(csv));
    const QStringList lines = QString::fromUtf8(ReadAll(csv)).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("位置,状态,HTTPS,匿名,延迟(ms)")))
        << lines[0].toStdString();
    // The first row of data is the 高匿 proxy, which stood last in the list, so the export follows
    // the sorting on screen.
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",可用,—,高匿,"))) << lines[1].toStdString();
}

TEST_F(CheckWindowTest, TheSettingsButtonOpensCheckSettings)
{
    const std::unique_ptr<CheckWindow> window = MakeWindow(ProxyProtocol::Http, "HTTP代理");
    QString title;
    // The click below does not return while the dialog is open. The timer is therefore set before
    // it and fires inside the dialog's own event loop, where Escape closes the dialog and lets the
    // click return.
    QTimer::singleShot(0, window.get(), [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    window->SettingsButton()->click();
    // If no dialog opened, the title is still empty and fails here. The plain string makes the
    // message readable.
    EXPECT_EQ(title.toStdString(), "检测设置");
}

// ---- export ----

class ExportTest : public CheckWindowTest
{
protected:
    // Runs a real check with one working and one refused proxy, so each export test starts from a
    // filled table. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        CheckWindowTest::SetUp();
        tinyproxy = StartProxy(ProxyServerKind::Tinyproxy);
        ASSERT_NE(tinyproxy, nullptr);
        ASSERT_TRUE(folder.isValid());
        window = MakeWindow(ProxyProtocol::Http, "HTTP代理");
        // A location with a comma and quotes, and one a spreadsheet would take for a formula.
        window->ShowList(Line(tinyproxy->port(), "HTTP 北京,\"电信\"") +
                         Line(refused.port(), "HTTP =HYPERLINK(\"http://x\")"));
        ASSERT_TRUE(WaitUntilFinished(*window));
    }
    QString Path(const char* name) const { return folder.filePath(QString::fromUtf8(name)); }
    QStringList Files() const
    {
        // Hidden files are listed too, so that a temporary file left behind under a dotted name
        // would be noticed.
        return QDir(folder.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    std::unique_ptr<ProxyServer> tinyproxy;
    RefusingPort refused;
    QTemporaryDir folder;
    // Declared last and so destroyed first, while the proxy, the port and the folder still exist.
    std::unique_ptr<CheckWindow> window;
};

TEST_F(ExportTest, TextHasTheWorkingLinksAndCsvEveryColumnWithABom)
{
    // The ending of the name picks the format: .txt gets only the links of the working proxies,
    // .csv gets a row for every proxy.
    ASSERT_TRUE(window->ExportTo(Path("working.txt")));
    EXPECT_EQ(ReadAll(Path("working.txt")),
              QStringLiteral("http://127.0.0.1:%1\n").arg(tinyproxy->port()).toUtf8());

    ASSERT_TRUE(window->ExportTo(Path("all.csv")));
    // The measured time differs from run to run, so the expected text takes it from the table.
    const QString latency = Column(*window, int(CheckColumn::Latency))[0];
    // The first three bytes mark the file as UTF-8. A cell with a comma or quotes is put in quotes
    // and its own quotes are doubled, so 北京,"电信" becomes "北京,""电信""". The cell that begins with =
    // gets an apostrophe in front, so that a spreadsheet shows it as text.
    const QByteArray expected =
        QByteArrayLiteral("\xEF\xBB\xBF") +
        QStringLiteral(
            "地址,端口,类型,位置,状态,HTTPS,匿名,延迟(ms)\n"
            "127.0.0.1,%1,HTTP,\"北京,\"\"电信\"\"\",可用,—,—,%2\n"
            "127.0.0.1,%3,HTTP,\"'=HYPERLINK(\"\"http://x\"\")\",不可用（连接被拒绝）,—,—,\n")
            .arg(tinyproxy->port())
            .arg(latency)
            .arg(refused.port())
            .toUtf8();
    EXPECT_EQ(ReadAll(Path("all.csv")), expected);
    EXPECT_EQ(Files(), QStringList({"all.csv", "working.txt"})); // no temporary file left
}

TEST_F(ExportTest, TheExportButtonWritesTheFileChosenInTheDialog)
{
    const QString chosen = Path("chosen.txt");
    bool dialogSeen = false;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    // This runs inside the dialog's event loop, while the click further down is still waiting.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = window->findChild<QFileDialog*>();
        if (!dialog || !dialog->isVisible())
            return;
        // Turning the dialog down lets the click return, and the test then fails on the missing
        // file instead of waiting for ever.
        if (waited.elapsed() > 10000) {
            static_cast<QDialog*>(dialog)->reject(); // never hang the suite
            return;
        }
        dialogSeen = true;
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        // Typed into the name field as a user does, the whole path.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(chosen);
        // Accepted only once the dialog itself reports the typed path; until then the next tick
        // tries again. The cast is needed because QFileDialog makes accept() protected, while in
        // QDialog it is public and still calls the same override.
        if (dialog->selectedFiles() == QStringList{chosen})
            static_cast<QDialog*>(dialog)->accept(); // as the Save button does
    });
    poll.start(20);
    // Returns only when the dialog has closed, so the file can be read straight afterwards.
    window->ExportButton()->click();
    poll.stop();
    EXPECT_TRUE(dialogSeen);
    EXPECT_EQ(ReadAll(chosen),
              QStringLiteral("http://127.0.0.1:%1\n").arg(tinyproxy->port()).toUtf8());
}

TEST_F(ExportTest, AFailedWriteIsReportedAndLeavesTheEarlierFile)
{
    // Targets that fail for root too: a folder in place of the file, a path through a regular
    // file, and a write cut short by the file size limit over an earlier file.
    QDir(folder.path()).mkdir(QStringLiteral("taken.csv"));
    // An empty regular file. A path that uses it as a folder fails whatever rights the user has.
    QFile plain(Path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QFile earlier(Path("earlier.csv"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier\n");
    earlier.close();

    // Only the last case needs the size limit; the first two fail because of what already stands
    // at the path.
    const struct
    {
        const char* name;
        bool limitFileSize;
    } cases[] = {{"taken.csv", false}, {"plain/out.txt", false}, {"earlier.csv", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case so that its count starts at zero, and made before the export,
        // since the error box opens and closes within ExportTo().
        ModalWatcher watcher;
        bool written = false;
        {
            // The inner block ends the limit right after the export, so that it does not touch
            // what the test itself writes later.
            const FileSizeLimit limit(c.limitFileSize);
            written = window->ExportTo(Path(c.name));
        }

        EXPECT_FALSE(written);
        // Fatal, because the lines below read the first box and there would be none to read.
        ASSERT_EQ(watcher.Seen().size(), 1u);
        EXPECT_EQ(watcher.Seen()[0].title, QStringLiteral("导出失败"));
        // The message has to name the full path, so the user can tell which file was not written.
        EXPECT_TRUE(watcher.Seen()[0].text.contains(Path(c.name)))
            << watcher.Seen()[0].text.toStdString();
        EXPECT_EQ(watcher.Seen()[0].icon, QMessageBox::Critical);
    }
    EXPECT_TRUE(QFileInfo(Path("taken.csv")).isDir());
    // The write stopped partway, yet the old content is whole, so the new data must not go into
    // the file before all of it is written.
    EXPECT_EQ(ReadAll(Path("earlier.csv")), QByteArray("earlier\n"));
    // Just the three entries made at the start: the failed exports leave neither a part of a file
    // nor a temporary one.
    EXPECT_EQ(Files(), QStringList({"earlier.csv", "plain", "taken.csv"}));
}

} // namespace
