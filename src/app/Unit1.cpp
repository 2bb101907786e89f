#include "Unit1.h"

#include "Application.h"
#include "CheckSettingsDialog.h"
#include "CheckWindows.h"
#include "ExtractProxyList.h"
#include "FetchGuard.h"
#include "Fonts.h"
#include "GatewayController.h"
#include "GatewayTrayMenu.h"
#include "HttpClient.h"
#include "ListMemoMenu.h"
#include "ListSources.h"
#include "ProxyEntry.h"
#include "ProxyListKind.h"
#include "Shell.h"
#include "SourcesDialog.h"
#include "SystemTray.h"
#include "Unit_Shortcuts.h"
#include "WindowFrame.h"
#include "ui_Unit1.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QuillboxSettings.h>
#include <optional>

#ifdef __GLIBC__
#include <malloc.h>
#endif

TForm1* Form1 = nullptr;
QString SoftName;
QString SoftTitle;

namespace {

const QString kStatusText =
    QStringLiteral("代理服务器资源均收集整理自互联网，仅供加速访问、禁止用其浏览任何非法内容，"
                   "凡因违规浏览引起的任何法律纠纷，本软件概不负责。");

// A title bar with the caption only: no icon, no minimise, maximise or close button.
constexpr Qt::WindowFlags kWindowFlags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// Gives the heap's free pages back to the system. The allocator keeps what a fetch-all freed (the
// pages, their decoded text, the sources' entries and their merge) for later allocations, but the
// window allocates nothing that large again until the next fetch-all.
void ReturnFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

QString PublisherHostText()
{
    return QString::fromLatin1(settings::PublisherHost.data(),
                               qsizetype(settings::PublisherHost.size()));
}

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent, kWindowFlags)
{
    // As with the toolkit's form creation, the global refers to the window before its creation
    // handler runs, so the handler reaches the window through it.
    Form1 = this;

    Ui::TForm1 ui;
    ui.setupUi(this);
    StatusBar1 = ui.StatusBar1;
    Button1 = ui.Button1;
    Edit_SoftVer = ui.Edit_SoftVer;
    Button_Update = ui.Button_Update;
    PageControl1 = ui.PageControl1;
    TabSheet1 = ui.TabSheet1;
    TabSheet2 = ui.TabSheet2;
    TrayIcon1 = new QSystemTrayIcon(this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    auto addItem = [this](const char* name, const QString& caption) {
        QAction* item = PopupMenu1->addAction(caption);
        item->setObjectName(QString::fromLatin1(name));
        return item;
    };
    N1 = addItem("N1", QStringLiteral("显示"));
    N2 = addItem("N2", QStringLiteral("隐藏"));
    N3 = addItem("N3", QStringLiteral("退出"));
    N4 = addItem("N4", QStringLiteral("关于"));
    TrayIcon1->setContextMenu(PopupMenu1);
    GroupBox1 = ui.GroupBox1;
    Label2 = ui.Label2;
    GroupBox2 = ui.GroupBox2;
    Memo1 = ui.Memo1;
    TabSheet3 = ui.TabSheet3;
    GroupBox3 = ui.GroupBox3;
    Button2 = ui.Button2;
    Memo2 = ui.Memo2;
    Button3 = ui.Button3;
    TabSheet4 = ui.TabSheet4;
    Memo3 = ui.Memo3;
    Button4 = ui.Button4;
    Button5 = ui.Button5;

    // What the form file cannot say: fonts in pixels, the status panel, the fixed frame.
    setFont(SongFont(14));
    StatusBar1->setFont(QFont());
    Memo1->setFont(SongFont(15));
    Label2->setFont(SongFont(16, true));
    Label2->setText(PublisherHostText() + QLatin1Char(' '));
    Label2->adjustSize();
    auto* statusPanel = new QLabel(kStatusText, StatusBar1);
    statusPanel->setObjectName(QStringLiteral("StatusPanel"));
    statusPanel->setTextFormat(Qt::PlainText);
    StatusBar1->addWidget(statusPanel, 1); // the only panel spans the whole bar
    setFixedSize(745, 508);
    RequestCaptionOnlyTitleBar(this);
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    Button1->setFocus(); // the first tab stop takes the focus when the window is first activated

    SetUpListChecks();
    SetUpListSources();
    SetUpGateway();
    ConnectHandlers();
    // The tray's show, hide and About wait while the lists are fetched; its exit does not.
    new FetchGuard(this, {N1, N2, N4, N_Sources, N_CheckSettings});

    // An error in the creation handler is shown, and the window is still created and shown.
    Guarded([this] { FormCreate(this); })();
}

TForm1::~TForm1()
{
    // The desktop's proxy settings go back before the gateway they point at ends.
    delete gatewayMenu_;
    delete gateway_;
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::ConnectHandlers()
{
    connect(Button1, &QPushButton::clicked, this, Guarded([this] { Button1Click(Button1); }));
    connect(Button_Update, &QPushButton::clicked, this,
            Guarded([this] { Button_UpdateClick(Button_Update); }));
    connect(N1, &QAction::triggered, this, Guarded([this] { N1Click(N1); }));
    connect(N2, &QAction::triggered, this, Guarded([this] { N2Click(N2); }));
    connect(N3, &QAction::triggered, this, Guarded([this] { N3Click(N3); }));
    connect(N4, &QAction::triggered, this, Guarded([this] { N4Click(N4); }));
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick)
                    Guarded([this] { TrayIcon1DblClick(TrayIcon1); })();
            });
    connect(Button2, &QPushButton::clicked, this, Guarded([this] { Button2Click(Button2); }));
    connect(Button3, &QPushButton::clicked, this, Guarded([this] { Button3Click(Button3); }));
    connect(Button4, &QPushButton::clicked, this, Guarded([this] { Button4Click(Button4); }));
    connect(Button5, &QPushButton::clicked, this, Guarded([this] { Button5Click(Button5); }));
    connect(Button_Check, &QPushButton::clicked, this,
            Guarded([this] { Button_CheckClick(Button_Check); }));
}

void TForm1::FormCreate(QObject* /*Sender*/)
{
    SoftName = QStringLiteral("Quillbox");
    SoftTitle = QStringLiteral("青鸾盒");
    const QString version = Edit_SoftVer->text();
    Form1->setWindowTitle(SoftTitle + version);

    // The tray icon gets its hint and icon before it first shows. The window has no icon of its
    // own, so the program icon stands in.
    Form1->TrayIcon1->setToolTip(Form1->windowTitle());
    Form1->TrayIcon1->setIcon(Form1->windowIcon());
    Form1->TrayIcon1->show();

    CreateShortcut(QCoreApplication::applicationFilePath(), SoftTitle, QString(), -1);
}

void TForm1::Button1Click(QObject* /*Sender*/)
{
    N2->trigger();
}

QString TForm1::UpdatePageAddress() const
{
    static const QString prefix =
        QStringLiteral("http://") + PublisherHostText() + QStringLiteral("/?qq=");
    return prefix + SoftName + Edit_SoftVer->text();
}

void TForm1::Button_UpdateClick(QObject* /*Sender*/)
{
    OpenWithDefaultAction(UpdatePageAddress());
}

void TForm1::N1Click(QObject* /*Sender*/)
{
    // Always hide, then show: the window comes back in its current state (a minimised one stays
    // minimised), in front and active.
    Form1->hide();
    Form1->show();
    Form1->raise();
    Form1->activateWindow();
}

void TForm1::N2Click(QObject* /*Sender*/)
{
    if (!SystemTrayAvailable()) {
        // Without a tray there would be no way back to a hidden window.
        Form1->showMinimized();
        return;
    }
    HideTaskbarButton();
    Form1->hide();
}

void TForm1::N3Click(QObject* /*Sender*/)
{
    close();
}

void TForm1::N4Click(QObject* /*Sender*/)
{
    Button_Update->click();
}

void TForm1::TrayIcon1DblClick(QObject* /*Sender*/)
{
    N1->trigger();
}

void TForm1::Button2Click(QObject* /*Sender*/)
{
    RunListCommand(ProxyListKind::Http);
}

void TForm1::Button3Click(QObject* /*Sender*/)
{
    RunListCommand(ProxyListKind::Socks4);
}

void TForm1::Button4Click(QObject* /*Sender*/)
{
    RunListCommand(ProxyListKind::Socks5);
}

void TForm1::Button5Click(QObject* /*Sender*/)
{
    // One after the other: each list is fetched and shown before the next request starts. The
    // window stays busy across all three, so no other command runs in between.
    const FetchGuard::Hold busy(FetchGuard::Of(this));
    Button2->click();
    Button3->click();
    Button4->click();
    // Then the sources the user added, appended after the built-in site's lines.
    sources_->FetchAll();
    ReturnFreedMemory();
}

QPlainTextEdit* TForm1::MemoOf(ProxyListKind kind) const
{
    switch (kind) {
    case ProxyListKind::Http:
        return Form1->Memo1;
    case ProxyListKind::Socks4:
        return Form1->Memo2;
    case ProxyListKind::Socks5:
        return Form1->Memo3;
    }
    return nullptr;
}

void TForm1::RunListCommand(ProxyListKind kind)
{
    std::u16string pageText;
    try {
        // Off the GUI thread, which keeps painting meanwhile; the window takes no input.
        pageText = FetchGuard::Of(this).Run([url = PageUrl(kind)](const std::atomic<bool>& cancel) {
            HttpClient client; // a new client each run: no connection or cookie survives
            return client.Get(url, &cancel);
        });
    } catch (...) {
        // A failed fetch shows as an empty list; nothing is reported.
        pageText.clear();
    }
    QPlainTextEdit* memo = MemoOf(kind);
    memo->clear();
    memo->setPlainText(QString::fromStdU16String(ExtractProxyList(pageText)));
}

// ---- the list sources, beside the described window ----

void TForm1::SetUpListSources()
{
    sources_ = new ListSources(this, {Memo1, Memo2, Memo3});
    ListSources::EnsureSourcesFile();
    Button_Sources = new QPushButton(QStringLiteral("列表来源"), this);
    Button_Sources->setObjectName(QStringLiteral("Button_Sources"));
    Button_Sources->setGeometry(284, 458, 75, 25);
    setTabOrder(Button_Check, Button_Sources);
    // Below the described tray items, which keep their order at the top.
    PopupMenu1->addSeparator();
    N_Sources = PopupMenu1->addAction(QStringLiteral("列表来源…"));
    N_Sources->setObjectName(QStringLiteral("N_Sources"));
    N_CheckSettings = PopupMenu1->addAction(QStringLiteral("检测设置…"));
    N_CheckSettings->setObjectName(QStringLiteral("N_CheckSettings"));
    connect(N_CheckSettings, &QAction::triggered, this,
            [this] { CheckSettingsDialog::EditCheckSettings(this); });
    connect(Button_Sources, &QPushButton::clicked, this, [this] { EditListSources(); });
    connect(N_Sources, &QAction::triggered, this, [this] { EditListSources(); });
}

void TForm1::EditListSources()
{
    SourcesDialog::EditSources(
        [this](const std::string& location) { return sources_->LastOutcome(location); }, this);
}

// ---- the local gateway, beside the described window ----

void TForm1::SetUpGateway()
{
    gateway_ = new GatewayController(this);
    gatewayMenu_ = new GatewayTrayMenu(this, TrayIcon1, PopupMenu1, gateway_);
    connect(checkWindows_, &CheckWindows::useAsGatewayRequested, gateway_, &GatewayController::Use);
    connect(checkWindows_, &CheckWindows::checkEnded, gateway_, &GatewayController::CheckFound);
    // The pool's refill waits while the user's own check runs: the two never add up to more
    // than [check] parallel.
    const auto userChecks = [this] {
        gateway_->SetUserCheckRunning(checkWindows_->AnyChecking());
    };
    connect(checkWindows_, &CheckWindows::checkStarted, gateway_, userChecks);
    connect(checkWindows_, &CheckWindows::checkEnded, gateway_, userChecks);
}

// ---- the proxy check, beside the described window ----

namespace {

std::optional<ProxyListKind> KindOfPage(const TForm1& form, const QWidget* page)
{
    if (page == form.TabSheet1)
        return ProxyListKind::Http;
    if (page == form.TabSheet3)
        return ProxyListKind::Socks4;
    if (page == form.TabSheet4)
        return ProxyListKind::Socks5;
    return std::nullopt; // the About page holds no list
}

} // namespace

void TForm1::SetUpListChecks()
{
    checkWindows_ = new CheckWindows(this);
    Button_Check = new QPushButton(QStringLiteral("检测可用"), this);
    Button_Check->setObjectName(QStringLiteral("Button_Check"));
    Button_Check->setGeometry(375, 458, 75, 25);
    // After the described tab stops, so that their order stays as it is.
    setTabOrder(Button5, Button_Check);
    auto updateButton = [this] {
        Button_Check->setEnabled(KindOfPage(*this, PageControl1->currentWidget()).has_value());
    };
    connect(PageControl1, &QTabWidget::currentChanged, this, updateButton);
    updateButton();
    for (const ProxyListKindInfo& info : kProxyListKinds) {
        const ProxyListKind kind = info.kind;
        InstallListMemoMenu(MemoOf(kind), ProtocolOf(kind), [this, kind] { CheckList(kind); });
    }
}

void TForm1::Button_CheckClick(QObject* /*Sender*/)
{
    if (const std::optional<ProxyListKind> kind = KindOfPage(*this, PageControl1->currentWidget()))
        CheckList(*kind);
}

void TForm1::CheckList(ProxyListKind kind)
{
    QPlainTextEdit* memo = MemoOf(kind);
    QWidget* page = memo->parentWidget();
    while (page && PageControl1->indexOf(page) < 0)
        page = page->parentWidget();
    checkWindows_->Check(kind, PageControl1->tabText(PageControl1->indexOf(page)),
                         memo->toPlainText());
}

void HideTaskbarButton()
{
    // Qt makes no separate top-level window for the application: the main window carries the
    // program's only taskbar entry, and hiding it (the caller's next step) removes that entry.
    // So there is nothing more to hide here.
}
