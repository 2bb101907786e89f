// The fetch beside the event loop, on Qt's offscreen platform against a scripted list site whose
// first page stalls: the window goes on handling events, takes no input, and exit cancels.
#include "ListPageReply.h"
#include "ScriptedHttpServer.h"
#include "SystemTray.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QuillboxSettings.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Failed expectations show the text, not its UTF-16 units.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using namespace std::chrono_literals;

QString ListOf(std::string_view ip)
{
    return QStringLiteral("\n%1 8080 HTTP Somewhere").arg(QString::fromLatin1(ip));
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

class BusyFetch : public testing::Test
{
protected:
    void SetUp() override
    {
        OverrideSystemTrayAvailableForTesting(true);
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        server = std::make_unique<ScriptedHttpServer>(settings::ProxySourcePort);
    }
    void TearDown() override
    {
        server.reset();
        form.reset();
        OverrideSystemTrayAvailableForTesting(std::nullopt);
    }
    // Runs step on the GUI thread, from the event loop, each time `requests` requests have
    // arrived and step has not run for that count yet. Only the fetch's own wait runs the event
    // loop here, so every step runs while a fetch is waiting.
    void WhenRequestsArrive(std::size_t requests, std::function<void()> step)
    {
        auto* timer = new QTimer(form.get());
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, requests, step] {
            if (server->Requests().size() < requests)
                return;
            timer->stop();
            ++stepsRun;
            step();
        });
        timer->start();
    }
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ScriptedHttpServer> server;
    int stepsRun = 0;
};

TEST_F(BusyFetch, DuringAStallTheWindowPaintsAndDropsInput)
{
    server->Enqueue(ScriptedReply{ListPageReply("192.0.2.1"), 3s});
    server->Enqueue(ScriptedReply{ListPageReply("198.51.100.2"), 1s});
    server->Enqueue({ListPageReply("203.0.113.3")});
    form->Memo2->setPlainText(QStringLiteral("old list"));
    PaintCounter paints;
    form->Memo1->viewport()->installEventFilter(&paints);

    WhenRequestsArrive(1, [&] {
        // The tray's show, hide and About wait; its exit stays; the busy cursor shows.
        EXPECT_FALSE(form->N1->isEnabled());
        EXPECT_FALSE(form->N2->isEnabled());
        EXPECT_TRUE(form->N3->isEnabled());
        EXPECT_FALSE(form->N4->isEnabled());
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        form->N2->trigger(); // 隐藏 from the tray does nothing now
        EXPECT_TRUE(form->isVisible());

        // An impatient user: a second click and Space on 一键获取, typing into a memo.
        QTest::mouseClick(form->Button5, Qt::LeftButton);
        QTest::keyClick(form->Button5, Qt::Key_Space);
        QTest::keyClicks(form->Memo2, QStringLiteral("typed"));
        EXPECT_EQ(form->Memo2->toPlainText(), QStringLiteral("old list"));

        paints.count = 0;
        form->Memo1->viewport()->update();
    });
    WhenRequestsArrive(2, [&] {
        // The first list is shown before the second request starts; the second memo is
        // untouched until its own answer has come.
        EXPECT_EQ(form->Memo1->toPlainText(), ListOf("192.0.2.1"));
        EXPECT_EQ(form->Memo2->toPlainText(), QStringLiteral("old list"));
        EXPECT_GT(paints.count, 0); // repainted while the first page stalled
    });

    form->Button5->click();

    EXPECT_EQ(stepsRun, 2);
    EXPECT_EQ(server->Requests().size(), 3u); // one round: the dropped click started none
    EXPECT_EQ(form->Memo1->toPlainText(), ListOf("192.0.2.1"));
    EXPECT_EQ(form->Memo2->toPlainText(), ListOf("198.51.100.2"));
    EXPECT_EQ(form->Memo3->toPlainText(), ListOf("203.0.113.3"));
    // Afterwards everything answers again.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    for (QAction* item : {form->N1, form->N2, form->N3, form->N4})
        EXPECT_TRUE(item->isEnabled()) << item->text().toStdString();
    QTest::keyClicks(form->Memo2, QStringLiteral("typed"));
    EXPECT_TRUE(form->Memo2->toPlainText().contains(QStringLiteral("typed")));
}

TEST_F(BusyFetch, ExitDuringAStallCancelsTheRoundAndEndsTheWindow)
{
    // Were the transfer not cancelled, this page would arrive and the round would go on.
    server->Enqueue(ScriptedReply{ListPageReply("192.0.2.1"), 20s});
    server->Enqueue({ListPageReply("198.51.100.2")});
    server->Enqueue({ListPageReply("203.0.113.3")});
    form->setAttribute(Qt::WA_DeleteOnClose); // as the program entry does
    bool destroyed = false;
    QObject::connect(form.get(), &QObject::destroyed, [&] { destroyed = true; });

    WhenRequestsArrive(1, [&] { form->N3->trigger(); }); // 退出 from the tray menu

    form->Button5->click();

    EXPECT_EQ(stepsRun, 1);
    EXPECT_EQ(server->Requests().size(), 1u); // the round ended with the cancelled page
    // The window is deleted from the event loop, after the command has returned.
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(QTest::qWaitFor([&] { return destroyed; }, 10000));
    EXPECT_EQ(Form1, nullptr);
    (void)form.release(); // deleted by the close
}

} // namespace
