// The main window on Qt's offscreen platform: its description, caption, list commands, tray
// commands and update link, against a scripted list site on 127.0.0.1.
#include "Application.h"
#include "BuiltNetworkModule.h"
#include "ConfigPaths.h"
#include "ModalWatcher.h"
#include "ScriptedHttpServer.h"
#include "SystemTray.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QuillboxSettings.h>
#include <gtest/gtest.h>
#include <memory>

namespace {

// This test program does not sit beside the module as the program does.
const testing::Environment* const kModule =
    testing::AddGlobalTestEnvironment(new BuiltNetworkModule);

const QString kCaption = QStringLiteral("青鸾盒1.0.20150418");

// Records the addresses the desktop would open, through the toolkit's URL-handler hook.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

class MainWindow : public testing::Test
{
protected:
    void SetUp() override
    {
        OverrideSystemTrayAvailableForTesting(true);
        form = std::make_unique<TForm1>();
    }
    void TearDown() override
    {
        form.reset();
        OverrideSystemTrayAvailableForTesting(std::nullopt);
    }
    void ShowAndActivate()
    {
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    std::unique_ptr<TForm1> form;
};

// ---- the window description ----

struct ControlRow
{
    const char* name;
    const char* className;
    QRect geometry; // null: laid out by its parent
    const char* caption;
    bool visible;
};

TEST_F(MainWindow, ControlsFollowTheWindowDescription)
{
    const ControlRow rows[] = {
        {"StatusBar1", "QStatusBar", {0, 489, 745, 19}, nullptr, true},
        {"Button1", "QPushButton", {647, 458, 75, 25}, "系统托盘", true},
        {"Edit_SoftVer", "QLineEdit", {8, 462, 121, 22}, "1.0.20150418", false},
        {"Button_Update", "QPushButton", {557, 458, 75, 25}, "软件更新", true},
        {"PageControl1", "QTabWidget", {0, 0, 745, 452}, nullptr, true},
        {"Button2", "QPushButton", {8, 442, 75, 25}, "http", false},
        {"Button3", "QPushButton", {54, 442, 75, 25}, "sock4", false},
        {"Button4", "QPushButton", {96, 442, 75, 25}, "sock5", false},
        {"Button5", "QPushButton", {466, 458, 75, 25}, "一键获取", true},
        {"GroupBox1", "QGroupBox", {}, "", true},
        {"GroupBox2", "QGroupBox", {}, "", true},
        {"GroupBox3", "QGroupBox", {}, "", true},
        {"Memo1", "QPlainTextEdit", {}, "", true},
        {"Memo2", "QPlainTextEdit", {}, "", true},
        {"Memo3", "QPlainTextEdit", {}, "", true},
    };
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto* control = form->findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->metaObject()->className(), row.className);
        if (!row.geometry.isNull()) {
            EXPECT_EQ(control->geometry(), row.geometry);
        }
        EXPECT_EQ(!control->isHidden(), row.visible);
        if (row.caption) {
            QString caption;
            if (auto* button = qobject_cast<QPushButton*>(control))
                caption = button->text();
            else if (auto* edit = qobject_cast<QLineEdit*>(control))
                caption = edit->text();
            else if (auto* box = qobject_cast<QGroupBox*>(control))
                caption = box->title();
            else if (auto* memo = qobject_cast<QPlainTextEdit*>(control))
                caption = memo->toPlainText();
            EXPECT_EQ(caption, QString::fromUtf8(row.caption));
        }
    }
    EXPECT_EQ(form->size(), QSize(745, 508));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()); // fixed size
}

TEST_F(MainWindow, PagesMemosAndLabel)
{
    QTabWidget* pages = form->PageControl1;
    ASSERT_EQ(pages->count(), 4);
    const QWidget* sheets[] = {form->TabSheet1, form->TabSheet3, form->TabSheet4, form->TabSheet2};
    const char* captions[] = {"HTTP代理", "SOCKS4代理", "SOCKS5代理", "关于"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pages->widget(i), sheets[i]);
        EXPECT_EQ(pages->tabText(i), QString::fromUtf8(captions[i]));
    }
    EXPECT_EQ(pages->currentWidget(), form->TabSheet1);

    EXPECT_EQ(form->Memo1->parentWidget(), form->GroupBox2);
    EXPECT_EQ(form->Memo2->parentWidget(), form->GroupBox3);
    EXPECT_EQ(form->Memo3->parentWidget(), form->TabSheet4); // no group box around it
    for (QPlainTextEdit* memo : {form->Memo1, form->Memo2, form->Memo3}) {
        EXPECT_FALSE(memo->isReadOnly());
        EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }

    EXPECT_EQ(form->Label2->text(), QString::fromLatin1(settings::PublisherHost.data(),
                                                        qsizetype(settings::PublisherHost.size())) +
                                        QLatin1Char(' '));
    EXPECT_TRUE(form->Label2->font().bold());
    EXPECT_EQ(form->Label2->font().pixelSize(), 16);
    EXPECT_EQ(form->Label2->parentWidget(), form->GroupBox1);
    EXPECT_EQ(form->Label2->pos(), QPoint(304, 176));
    EXPECT_EQ(form->font().pixelSize(), 14);
    EXPECT_EQ(form->Memo1->font().pixelSize(), 15);
    EXPECT_EQ(form->Memo2->font().pixelSize(), 14);
}

TEST_F(MainWindow, StatusTextSpansTheBar)
{
    ShowAndActivate();
    auto* panel = form->StatusBar1->findChild<QLabel*>(QStringLiteral("StatusPanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->text().size(), 61);
    EXPECT_TRUE(panel->text().startsWith(QStringLiteral("代理服务器资源均收集整理自互联网")));
    EXPECT_TRUE(panel->text().endsWith(QStringLiteral("本软件概不负责。")));
    EXPECT_GT(panel->width(), form->StatusBar1->width() * 9 / 10);
    EXPECT_FALSE(form->StatusBar1->isSizeGripEnabled());
}

TEST_F(MainWindow, TitleBarShowsCaptionOnly)
{
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(form->windowIcon().cacheKey() == QApplication::windowIcon().cacheKey());
}

TEST_F(MainWindow, FocusStartsOnTrayButtonAndTabCyclesTheVisibleControls)
{
    ShowAndActivate();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    EXPECT_EQ(QApplication::focusWidget(), form->Button1);

    QList<QWidget*> order;
    for (int i = 0; i < 8; ++i) {
        order << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // The check and sources buttons, beside the description, come after its tab stops.
    const QList<QWidget*> expected{
        form->Button1, form->Button_Update, form->PageControl1->tabBar(), form->Memo1,
        form->Button5, form->Button_Check,  form->Button_Sources,         form->Button1};
    EXPECT_EQ(order, expected);
}

// ---- caption and identity ----

TEST_F(MainWindow, CaptionIsDisplayNameAndVersion)
{
    EXPECT_EQ(SoftName, QStringLiteral("Quillbox"));
    EXPECT_EQ(SoftTitle, QStringLiteral("青鸾盒"));
    EXPECT_EQ(form->windowTitle(), kCaption);
    EXPECT_EQ(Form1, form.get());

    form->Edit_SoftVer->setText(QStringLiteral("2.5.1"));
    form->FormCreate(form.get());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("青鸾盒2.5.1"));
    EXPECT_EQ(form->TrayIcon1->toolTip(), QStringLiteral("青鸾盒2.5.1"));
}

// ---- the list commands ----

std::string ListPage(std::string_view ip)
{
    return "<html><body>\r\n<article>\r\n<ul>\r\n<li><div class=\"ip\">" + std::string(ip) +
           "</div><div class=\"port\">8080</div><div class=\"type\">HTTP</div>"
           "<div class=\"addr\">Somewhere</div></li>\r\n</ul>\r\n</article>\r\n</body></html>";
}

std::string Ok(std::string_view ip)
{
    return HttpReply(200, "OK", ListPage(ip), "Content-Type: text/html; charset=utf-8\r\n");
}

QString ListOf(std::string_view ip)
{
    // The memo keeps the list's line breaks as its own lines.
    return QStringLiteral("\n%1 8080 HTTP Somewhere").arg(QString::fromLatin1(ip));
}

class ListCommands : public MainWindow
{
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        server = std::make_unique<ScriptedHttpServer>(settings::ProxySourcePort);
    }
    void TearDown() override
    {
        server.reset();
        MainWindow::TearDown();
    }
    std::unique_ptr<ScriptedHttpServer> server;
};

std::string ExpectedRequest(std::string_view path)
{
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: " + std::string(settings::ProxySourceHost) + ":" +
           std::to_string(settings::ProxySourcePort) +
           "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Encoding: identity\r\nUser-Agent: Mozilla/3.0 (compatible; Indy "
           "Library)\r\n\r\n";
}

TEST_F(ListCommands, FetchAllFillsTheThreeMemosInOrderAndKeepsTheTab)
{
    form->PageControl1->setCurrentWidget(form->TabSheet2);
    server->Enqueue({Ok("192.0.2.1")});
    server->Enqueue({Ok("198.51.100.2")});
    server->Enqueue({Ok("203.0.113.3")});

    form->Button5->click();

    const std::vector<std::string> requests = server->Requests();
    ASSERT_EQ(requests.size(), 3u); // one connection each
    EXPECT_EQ(requests[0], ExpectedRequest("/proxy/index.php"));
    EXPECT_EQ(requests[1], ExpectedRequest("/proxy/socks4.php"));
    EXPECT_EQ(requests[2], ExpectedRequest("/proxy/socks5.php"));
    EXPECT_EQ(form->Memo1->toPlainText(), ListOf("192.0.2.1"));
    EXPECT_EQ(form->Memo2->toPlainText(), ListOf("198.51.100.2"));
    EXPECT_EQ(form->Memo3->toPlainText(), ListOf("203.0.113.3"));
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet2);
}

TEST_F(ListCommands, AFailedFetchEmptiesOnlyItsOwnMemo)
{
    const std::string failures[] = {
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
            std::to_string(settings::ProxySourcePort) + "/proxy/socks4.php\r\n" +
            "Content-Length: 0\r\n\r\n",
        HttpReply(404, "Not Found", ListPage("192.0.2.99")),
        HttpReply(500, "Internal Server Error", ListPage("192.0.2.99")),
        "HTTP/1.1 204 No Content\r\n\r\n",
        HttpReply(200, "OK", ""),
    };
    for (const std::string& failure : failures) {
        SCOPED_TRACE(failure.substr(0, failure.find('\r')));
        form->Memo1->setPlainText(QStringLiteral("old list"));
        server->Enqueue({failure});
        server->Enqueue({Ok("198.51.100.2")});
        server->Enqueue({Ok("203.0.113.3")});
        const std::size_t before = server->Requests().size();

        form->Button5->click();

        EXPECT_EQ(server->Requests().size(), before + 3); // the redirect is not followed
        EXPECT_EQ(form->Memo1->toPlainText(), QString());
        EXPECT_EQ(form->Memo2->toPlainText(), ListOf("198.51.100.2"));
        EXPECT_EQ(form->Memo3->toPlainText(), ListOf("203.0.113.3"));
    }
}

TEST_F(ListCommands, ALaterRunWithoutTheSiteEmptiesFilledMemos)
{
    server->Enqueue({Ok("192.0.2.1")});
    server->Enqueue({Ok("198.51.100.2")});
    server->Enqueue({Ok("203.0.113.3")});
    form->Button5->click();
    ASSERT_EQ(form->Memo3->toPlainText(), ListOf("203.0.113.3"));

    server.reset(); // the site is gone: every connection is refused
    form->Button5->click();
    EXPECT_EQ(form->Memo1->toPlainText(), QString());
    EXPECT_EQ(form->Memo2->toPlainText(), QString());
    EXPECT_EQ(form->Memo3->toPlainText(), QString());
}

TEST_F(ListCommands, WithoutAUsableNetworkModuleEveryListIsEmptyAndNothingIsReported)
{
    for (const char* module : {"/nonexistent/quillbox-network", kOtherVersionNetworkModule}) {
        SCOPED_TRACE(module);
        OverrideNetworkModulePathForTesting(module);
        for (QPlainTextEdit* memo : {form->Memo1, form->Memo2, form->Memo3})
            memo->setPlainText(QStringLiteral("old list"));
        server->Enqueue({Ok("192.0.2.1")});
        ModalWatcher watcher;

        form->Button5->click();

        EXPECT_EQ(server->ConnectionCount(), 0u);
        EXPECT_EQ(form->Memo1->toPlainText(), QString());
        EXPECT_EQ(form->Memo2->toPlainText(), QString());
        EXPECT_EQ(form->Memo3->toPlainText(), QString());
        EXPECT_TRUE(watcher.Seen().empty());
        EXPECT_TRUE(form->isEnabled());
    }
    // The module in place again: the next fetch starts it.
    OverrideNetworkModulePathForTesting(kBuiltNetworkModule);
    form->Button2->click();
    EXPECT_EQ(form->Memo1->toPlainText(), ListOf("192.0.2.1"));
}

// ---- tray icon and window visibility ----

TEST_F(MainWindow, TrayIconShowsTheCaptionAndTheFourItems)
{
    EXPECT_TRUE(form->TrayIcon1->isVisible());
    EXPECT_EQ(form->TrayIcon1->toolTip(), kCaption);
    EXPECT_FALSE(form->TrayIcon1->icon().isNull());
    EXPECT_EQ(form->TrayIcon1->contextMenu(), form->PopupMenu1);
    // The four described items first and in their order; what came later below a separator.
    const QList<QAction*> items = form->PopupMenu1->actions().mid(0, 4);
    const QList<QAction*> expected{form->N1, form->N2, form->N3, form->N4};
    EXPECT_EQ(items, expected);
    const QList<QAction*> all = form->PopupMenu1->actions();
    ASSERT_EQ(all.size(), 12);
    EXPECT_TRUE(all[4]->isSeparator());
    EXPECT_EQ(all[5], form->N_Sources);
    EXPECT_EQ(all[6], form->N_CheckSettings);
    EXPECT_TRUE(all[7]->isSeparator());
    EXPECT_EQ(all[8]->text().toStdString(), "本地网关");
    EXPECT_EQ(all[9]->text().toStdString(), "系统代理");
    EXPECT_EQ(all[10]->text().toStdString(), "复制终端代理设置");
    EXPECT_EQ(all[11]->text().toStdString(), "立即补充上游");
    const char* captions[] = {"显示", "隐藏", "退出", "关于"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i]->text(), QString::fromUtf8(captions[i]));
        EXPECT_TRUE(items[i]->isEnabled());
        EXPECT_FALSE(items[i]->isSeparator());
    }
}

// The program icon offers every size of the resources and is read in the size asked, down-scaled
// from the next larger one between them; larger than the largest gives the largest.
TEST_F(MainWindow, ProgramIconHasTheResourcesSizes)
{
    const QIcon icon = QApplication::windowIcon();
    const QList<QSize> sizes{{16, 16}, {24, 24}, {32, 32}, {48, 48},
                             {64, 64}, {72, 72}, {96, 96}, {128, 128}};
    EXPECT_EQ(icon.availableSizes(), sizes);
    for (const QSize& size : sizes) {
        const QImage image = icon.pixmap(size).toImage();
        EXPECT_EQ(image.size(), size);
        EXPECT_EQ(image, QImage(QStringLiteral(":/icons/%1x%1/quillbox.png").arg(size.width()))
                             .convertToFormat(image.format()));
    }
    EXPECT_EQ(icon.actualSize(QSize(20, 20)), QSize(20, 20));
    EXPECT_EQ(icon.pixmap(QSize(20, 20)).size(), QSize(20, 20));
    EXPECT_EQ(icon.pixmap(QSize(256, 256)).size(), QSize(128, 128));
    // A disabled look is the style's, as for any icon: other pixels, the same size.
    const QImage disabled = icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage();
    EXPECT_EQ(disabled.size(), QSize(32, 32));
    EXPECT_NE(disabled, icon.pixmap(QSize(32, 32)).toImage());
}

// The tray item below the described ones opens 检测设置 over the settings file; Esc writes nothing.
TEST_F(MainWindow, TheTraysCheckSettingsItemOpensItsDialog)
{
    QString title;
    QTimer::singleShot(0, form.get(), [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    form->N_CheckSettings->trigger();
    EXPECT_EQ(title.toStdString(), "检测设置");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(userconfig::SettingsPath().string())));
}

TEST_F(MainWindow, HideAndShowFollowTheStateTable)
{
    ShowAndActivate();
    form->PageControl1->setCurrentWidget(form->TabSheet3);
    form->Memo2->setPlainText(QStringLiteral("kept"));
    const QPoint place = form->pos();

    form->N2->trigger(); // 隐藏: Shown -> Hidden
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->TrayIcon1->isVisible());
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible() && window->windowType() == Qt::Window)
            << window->objectName().toStdString();

    form->N2->trigger(); // 隐藏 again: no change
    EXPECT_FALSE(form->isVisible());

    form->N1->trigger(); // 显示: Hidden -> Shown, same place, page and contents
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->pos(), place);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet3);
    EXPECT_EQ(form->Memo2->toPlainText(), QStringLiteral("kept"));
    EXPECT_EQ(form->windowTitle(), kCaption);
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));

    form->N1->trigger(); // 显示 while shown: stays shown and active
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));

    form->Button1->click(); // 系统托盘 is the same path as 隐藏
    EXPECT_FALSE(form->isVisible());

    form->TrayIcon1DblClick(form->TrayIcon1); // double click on the tray icon shows
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindow, TrayDoubleClickShowsTheWindow)
{
    form->N2->trigger();
    ASSERT_FALSE(form->isVisible());
    emit form->TrayIcon1->activated(QSystemTrayIcon::Trigger); // a single click does nothing
    EXPECT_FALSE(form->isVisible());
    emit form->TrayIcon1->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindow, ShowKeepsAMinimisedWindowMinimised)
{
    ShowAndActivate();
    form->showMinimized();
    form->N1->trigger();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
}

TEST_F(MainWindow, WithoutATrayHidingMinimisesInstead)
{
    OverrideSystemTrayAvailableForTesting(false);
    ShowAndActivate();
    form->Button1->click();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    form->N1->trigger();
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindow, ExitClosesTheWindowAlsoWhenHidden)
{
    ShowAndActivate();
    bool destroyed = false;
    form->setAttribute(Qt::WA_DeleteOnClose); // as the program entry does
    QObject::connect(form.get(), &QObject::destroyed, [&] { destroyed = true; });
    form->N2->trigger();
    form->N3->trigger();
    EXPECT_FALSE(form->isVisible());
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(Form1, nullptr);
    (void)form.release(); // deleted by the close
}

// ---- the update page link ----

class UpdateLink : public MainWindow
{
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    }
    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        MainWindow::TearDown();
    }
    QString Address(const QString& version) const
    {
        return QStringLiteral("http://") +
               QString::fromLatin1(settings::PublisherHost.data(),
                                   qsizetype(settings::PublisherHost.size())) +
               QStringLiteral("/?qq=Quillbox") + version;
    }
    UrlRecorder recorder;
};

TEST_F(UpdateLink, EachClickOpensTheCurrentAddress)
{
    form->Button_Update->click();
    form->Button_Update->click();
    form->Edit_SoftVer->setText(QStringLiteral("1.0.20990101"));
    form->Button_Update->click();
    const QStringList expected{Address(QStringLiteral("1.0.20150418")),
                               Address(QStringLiteral("1.0.20150418")),
                               Address(QStringLiteral("1.0.20990101"))};
    EXPECT_EQ(recorder.opened, expected);
}

TEST_F(UpdateLink, AboutFromTheTrayLeavesAHiddenWindowHidden)
{
    ShowAndActivate();
    form->PageControl1->setCurrentWidget(form->TabSheet1);
    form->N2->trigger();
    form->N4->trigger();
    EXPECT_EQ(recorder.opened, QStringList{Address(QStringLiteral("1.0.20150418"))});
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
}

TEST_F(MainWindow, NoUrlHandlerIsNotAnError)
{
    // The offscreen desktop has no browser: the command returns and the window stays as it was.
    ModalWatcher watcher;
    ShowAndActivate();
    form->Button_Update->click();
    QTest::qWait(50);
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_TRUE(form->isVisible());
}

// ---- errors that escape a command ----

TEST(ApplicationErrors, EscapedErrorIsShownInTheApplicationErrorBox)
{
    ModalWatcher watcher;
    QPushButton button;
    QObject::connect(&button, &QPushButton::clicked,
                     Guarded([] { throw std::runtime_error("disk on fire"); }));
    button.click();
    ASSERT_EQ(watcher.Seen().size(), 1u);
    const SeenMessageBox& box = watcher.Seen().front();
    EXPECT_EQ(box.title, QStringLiteral("晨星效率工坊"));
    EXPECT_EQ(box.text, QStringLiteral("disk on fire"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, std::vector<QMessageBox::StandardButton>{QMessageBox::Ok});
    button.click(); // the program goes on
    EXPECT_EQ(watcher.Seen().size(), 2u);
}

} // namespace

#include "MainWindowTest.moc"
