// The proxy check as the main window offers it: the 检测可用 button, the list memos' context
// menus and their copies, the check windows, with real proxies on 127.0.0.1 and a scripted
// list site as the check address.
#include "CheckWindow.h"
#include "CheckWindows.h"
#include "ProxyListKind.h"
#include "ProxyServers.h"
#include "ScriptedHttpServer.h"
#include "SystemTray.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QuillboxSettings.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Drives the main window through its real button, context menus and clipboard, and reads results
// back from the memos and the check windows. Each test gets a newly built, exposed form. The two
// static helpers do the menu work: one opens a memo's menu and hands it over while it is open, the
// other builds on it to trigger an item by its text. Check windows are reached through the form,
// one per list kind, and do not outlive it. Tests that run checks use local ports, so the results
// depend on no outside host.
class ListCheck : public testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the form is built and undone only after it is destroyed, so the form lives
        // entirely under the override.
        OverrideSystemTrayAvailableForTesting(true);
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override
    {
        form.reset();
        OverrideSystemTrayAvailableForTesting(std::nullopt);
    }

    // Opens memo's context menu as a right click does, hands the open menu to inspect, closes it.
    static void WithContextMenu(QPlainTextEdit* memo, const std::function<void(QMenu&)>& inspect)
    {
        bool seen = false;
        // Queued before the event is sent: the lambda has to run in the open menu's own event
        // loop, before sendEvent returns, since it writes to locals of this call and seen is read
        // right after.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu) {
                seen = true;
                inspect(*menu);
                // inspect may have closed the menu already, as ChooseFromContextMenu does. A menu
                // left open would keep sendEvent from returning.
                if (menu->isVisible())
                    menu->close();
            }
        });
        const QPoint inside = memo->viewport()->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, inside,
                                memo->viewport()->mapToGlobal(inside));
        QApplication::sendEvent(memo->viewport(), &event);
        EXPECT_TRUE(seen) << "no context menu opened";
    }
    // Triggers the menu item captioned text, as a click on it does.
    static void ChooseFromContextMenu(QPlainTextEdit* memo, const QString& text)
    {
        WithContextMenu(memo, [&](QMenu& menu) {
            for (QAction* action : menu.actions()) {
                if (action->text() == text) {
                    // Closed first, so the action's handler runs with no popup in the way. The
                    // loop then ends at once, so only the first match is triggered.
                    menu.close();
                    action->trigger();
                    return;
                }
            }
            ADD_FAILURE() << "no item " << text.toStdString();
        });
    }

    std::unique_ptr<TForm1> form;
};

TEST_F(ListCheck, CheckButtonSitsLeftOfFetchAllAndFollowsTheShownPage)
{
    QPushButton* button = form->Button_Check;
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), QStringLiteral("Button_Check"));
    EXPECT_EQ(button->text(), QStringLiteral("检测可用"));
    EXPECT_EQ(button->geometry(), QRect(375, 458, 75, 25));
    EXPECT_TRUE(button->isVisible());
    for (QWidget* page : {form->TabSheet1, form->TabSheet3, form->TabSheet4}) {
        form->PageControl1->setCurrentWidget(page);
        // Read without running the event loop, so the button has to follow the page change
        // synchronously.
        EXPECT_TRUE(button->isEnabled());
    }
    form->PageControl1->setCurrentWidget(form->TabSheet2); // 关于 holds no list
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(ListCheck, EachMemoMenuAddsTheCopyAndCheckItemsBelowTheStandardOnes)
{
    const QStringList added{QStringLiteral("复制为 ip:port"),
                            QStringLiteral("复制为 scheme://ip:port"),
                            QStringLiteral("检测可用性…")};
    for (QPlainTextEdit* memo : {form->Memo1, form->Memo2, form->Memo3}) {
        SCOPED_TRACE(memo->objectName().toStdString());
        // The memo need not be a direct child of the tab widget: indexOf gives -1 until the climb
        // reaches the page itself.
        QWidget* page = memo;
        while (form->PageControl1->indexOf(page) < 0)
            page = page->parentWidget();
        form->PageControl1->setCurrentWidget(page);
        memo->setPlainText(QStringLiteral("\n192.0.2.1 80 HTTP"));
        // Qt's own menu supplies the expected texts, so they match whatever language or Qt build
        // is in use. Separators are written as "---" to compare their places too.
        const std::unique_ptr<QMenu> standard(memo->createStandardContextMenu());
        QStringList expected;
        for (QAction* action : standard->actions())
            expected << (action->isSeparator() ? QStringLiteral("---") : action->text());
        expected << QStringLiteral("---") << added;

        WithContextMenu(memo, [&](QMenu& menu) {
            QStringList items;
            for (QAction* action : menu.actions())
                items << (action->isSeparator() ? QStringLiteral("---") : action->text());
            EXPECT_EQ(items, expected);
            // Keeps the comparison meaningful: against a nearly empty standard menu it would prove
            // little.
            EXPECT_GT(standard->actions().size(), 5); // undo, cut, copy, paste, ...
        });
    }
}

TEST_F(ListCheck, MemoCopiesGiveEveryReadableEntryAndLeaveTheMemoAsItWas)
{
    // An empty first line, a line that is no entry, and one proxy listed twice with different
    // trailing text: five lines give two entries, in order of first appearance.
    const QString list = QStringLiteral(
        "\n203.0.113.5 1081 SOCKS5 香港 数据中心\nnot an entry\n198.51.100.7 1080 SOCKS5\n"
        "203.0.113.5 1081 SOCKS5 again");
    const struct
    {
        QPlainTextEdit* memo;
        const char* scheme;
    } memos[] = {{form->Memo1, "http"}, {form->Memo2, "socks4"}, {form->Memo3, "socks5"}};
    for (const auto& m : memos) {
        SCOPED_TRACE(m.scheme);
        m.memo->setPlainText(list);
        ChooseFromContextMenu(m.memo, QStringLiteral("复制为 ip:port"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(),
                  QStringLiteral("203.0.113.5:1081\n198.51.100.7:1080\n"));
        ChooseFromContextMenu(m.memo, QStringLiteral("复制为 scheme://ip:port"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(),
                  QStringLiteral("%1://203.0.113.5:1081\n%1://198.51.100.7:1080\n")
                      .arg(QString::fromLatin1(m.scheme)));
        EXPECT_EQ(m.memo->toPlainText(), list);
    }
}

TEST_F(ListCheck, TheButtonChecksTheShownListThroughRealProxiesAgainstTheCheckAddress)
{
    // The check address is the HTTP list page on the list site: here a scripted server.
    ScriptedHttpServer site(settings::ProxySourcePort);
    // More replies than the one request expected, so a surplus request would be answered and show
    // up in the count below.
    for (int i = 0; i < 4; ++i)
        site.Enqueue(HttpReply(200, "OK", "<html></html>", "Content-Type: text/html\r\n"));
    std::string whyNot;
    const std::unique_ptr<ProxyServer> tinyproxy =
        ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_NE(tinyproxy, nullptr) << whyNot;
    // The second entry leads here: it counts as checked but not as usable, hence 2 / 2 with 1
    // usable.
    RefusingPort refused;
    const QString list = QStringLiteral("\n127.0.0.1 %1 HTTP 本机\n127.0.0.1 %2 HTTP 本机")
                             .arg(tinyproxy->port())
                             .arg(refused.port());
    form->Memo1->setPlainText(list);
    form->PageControl1->setCurrentWidget(form->TabSheet1);

    form->Button_Check->click();
    CheckWindow* window = form->CheckWindowsOfLists()->WindowOf(ProxyListKind::Http);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("代理检测 - HTTP代理"));
    EXPECT_TRUE(window->isVisible());
    // Runs the event loop until the check ends, for at most 20 seconds; the results below are
    // final only then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Checking(); }, 20000));
    EXPECT_EQ(window->Progress()->text(), QStringLiteral("已检测 2 / 2，可用 1"));
    EXPECT_EQ(window->WorkingHostPortText(),
              QStringLiteral("127.0.0.1:%1\n").arg(tinyproxy->port()));
    const std::vector<std::string> requests = site.Requests();
    // Only the check through the working proxy reaches the site. Fatal on mismatch, because
    // requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /proxy/index.php HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(form->Memo1->toPlainText(), list);

    // Asking again gives the same window; the same list is not checked again.
    form->Button_Check->click();
    EXPECT_EQ(form->CheckWindowsOfLists()->WindowOf(ProxyListKind::Http), window);
    // A check that had started would show at once, as Checking() does right after the menu choice
    // in the next test.
    EXPECT_FALSE(window->Checking());
}

TEST_F(ListCheck, MenuCheckOpensOneWindowPerKindAndHidingToTheTrayKeepsItChecking)
{
    SilentPort silent; // accepts and never answers: the check runs for seconds
    const QString list = QStringLiteral("\n127.0.0.1 %1 SOCKS5").arg(silent.port());
    form->Memo3->setPlainText(list);
    ChooseFromContextMenu(form->Memo3, QStringLiteral("检测可用性…"));
    CheckWindow* socks5 = form->CheckWindowsOfLists()->WindowOf(ProxyListKind::Socks5);
    ASSERT_NE(socks5, nullptr);
    EXPECT_EQ(socks5->windowTitle(), QStringLiteral("代理检测 - SOCKS5代理"));
    EXPECT_TRUE(socks5->Checking());
    // Windows are made on demand: a kind nobody asked for has none.
    EXPECT_EQ(form->CheckWindowsOfLists()->WindowOf(ProxyListKind::Http), nullptr);

    // The same SOCKS5 line in another memo opens the SOCKS4 window, so the memo decides the kind.
    form->Memo2->setPlainText(list);
    ChooseFromContextMenu(form->Memo2, QStringLiteral("检测可用性…"));
    CheckWindow* socks4 = form->CheckWindowsOfLists()->WindowOf(ProxyListKind::Socks4);
    ASSERT_NE(socks4, nullptr);
    EXPECT_NE(socks4, socks5);
    EXPECT_EQ(socks4->windowTitle(), QStringLiteral("代理检测 - SOCKS4代理"));

    form->N2->trigger(); // 隐藏
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(socks5->Checking());
    EXPECT_TRUE(socks5->isVisible());
    EXPECT_EQ(form->Memo3->toPlainText(), list);

    // Turns null when the window is destroyed, whereas socks5 would dangle. No event loop runs
    // before the test reads it, so the deletion must happen within reset().
    QPointer<CheckWindow> gone(socks5);
    form.reset(); // the main window goes, and its check windows with it
    EXPECT_TRUE(gone.isNull());
}

} // namespace
