#include "GatewayTrayMenu.h"

#include "GatewayController.h"
#include "SettingsFile.h"
#include "SystemProxy.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QtGlobal>

namespace {

constexpr char kGatewayHost[] = "127.0.0.1";

// "（高匿 8、普匿 4）": the pool by anonymity, those not judged (yet) as 未知; "" for an empty
// pool.
QString AnonymityCounts(const GatewayPool& pool)
{
    QStringList parts;
    for (const Anonymity anonymity :
         {Anonymity::Elite, Anonymity::Anonymous, Anonymity::Transparent}) {
        if (const std::size_t count = pool.CountOf(anonymity))
            parts << QString::fromStdU16String(AnonymityText(anonymity)) + QLatin1Char(' ') +
                         QString::number(count);
    }
    if (const std::size_t unknown =
            pool.CountOf(Anonymity::Unknown) + pool.CountOf(Anonymity::NotJudged))
        parts << QStringLiteral("未知 %1").arg(unknown);
    return parts.isEmpty() ? QString()
                           : QStringLiteral("（%1）").arg(parts.join(QStringLiteral("、")));
}

} // namespace

GatewayTrayMenu::GatewayTrayMenu(QWidget* window, QSystemTrayIcon* tray, QMenu* menu,
                                 GatewayController* gateway)
    : QObject(window), window_(window), tray_(tray), gateway_(gateway),
      systemProxy_(std::make_unique<systemproxy::SystemProxy>())
{
    menu->addSeparator();
    gatewayItem_ = menu->addAction(QStringLiteral("本地网关"));
    gatewayItem_->setObjectName(QStringLiteral("N_Gateway"));
    gatewayItem_->setCheckable(true);
    systemProxyItem_ = menu->addAction(QStringLiteral("系统代理"));
    systemProxyItem_->setObjectName(QStringLiteral("N_SystemProxy"));
    systemProxyItem_->setCheckable(true);
    copyTerminalItem_ = menu->addAction(QStringLiteral("复制终端代理设置"));
    copyTerminalItem_->setObjectName(QStringLiteral("N_CopyTerminalProxy"));
    menu->setToolTipsVisible(true);

    // A run that was killed while the desktop pointed at its gateway left the settings to put
    // back: they go back now, before anything else.
    std::string error;
    if (!systemProxy_->RestoreLeftover(error))
        qWarning("quillbox: system proxy of an earlier run not put back: %s", error.c_str());
    // GNOME's answer needs GSettings, a module of its own: it is asked for when the menu first
    // opens or the gateway runs, not at every start.
    if (systemProxy_->Desktop() == systemproxy::DesktopFamily::Gnome) {
        copyTerminalItem_->setVisible(false);
        connect(menu, &QMenu::aboutToShow, this, [this] { Settable(); });
    } else {
        Settable();
    }

    connect(gatewayItem_, &QAction::triggered, this, &GatewayTrayMenu::OnGatewayToggled);
    connect(systemProxyItem_, &QAction::triggered, this, &GatewayTrayMenu::OnSystemProxyToggled);
    connect(copyTerminalItem_, &QAction::triggered, this, [this] {
        QGuiApplication::clipboard()->setText(QString::fromStdString(
            systemproxy::TerminalProxyExports(kGatewayHost, gateway_->Port())));
    });
    connect(gateway_, &GatewayController::stateChanged, this, &GatewayTrayMenu::Update);
    connect(gateway_, &GatewayController::failed, this,
            [this](const QString& why) { Notify(why, true); });
    connect(gateway_, &GatewayController::poolEmptied, this, [this] {
        Notify(QStringLiteral("网关没有可用的上游代理：请先检测代理，再点“用作网关”。"), true);
    });
    connect(gateway_, &GatewayController::used, this,
            [this](const QString& message, bool anyJoined) { Notify(message, !anyJoined); });
    // The desktop's settings go back even when the program is ended from outside.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &GatewayTrayMenu::RestoreDesktop);
    Update();
}

GatewayTrayMenu::~GatewayTrayMenu()
{
    RestoreDesktop();
}

void GatewayTrayMenu::RestoreDesktop()
{
    if (!systemProxy_->IsApplied())
        return;
    std::string error;
    if (!systemProxy_->Restore(error))
        qWarning("quillbox: system proxy not put back: %s", error.c_str());
}

void GatewayTrayMenu::Update()
{
    const bool running = gateway_->Running();
    // The system proxy points at the gateway: it goes back as soon as the gateway stops.
    if (!running)
        RestoreDesktop();
    gatewayItem_->setChecked(gateway_->CurrentState() != GatewayController::State::Off);
    systemProxyItem_->setEnabled(running && Settable());
    systemProxyItem_->setChecked(systemProxy_->IsApplied());
    copyTerminalItem_->setEnabled(running);

    QString tip = window_ ? window_->windowTitle() : QString();
    if (running)
        tip += QStringLiteral("\n网关 %1:%2 · %3 个上游%4 · 直连 %5")
                   .arg(QLatin1String(kGatewayHost))
                   .arg(gateway_->Port())
                   .arg(gateway_->UpstreamsInUse())
                   .arg(AnonymityCounts(gateway_->Pool()))
                   .arg(gateway_->DirectConnections());
    else if (gateway_->CurrentState() == GatewayController::State::Starting)
        tip += QStringLiteral("\n网关启动中…");
    tray_->setToolTip(tip);
}

bool GatewayTrayMenu::Settable()
{
    if (settable_)
        return *settable_;
    std::string whyNot;
    settable_ = systemProxy_->Available(whyNot);
    if (!*settable_)
        systemProxyItem_->setToolTip(QString::fromStdString(whyNot));
    // Where the desktop has no proxy setting of its own, a shell can still be pointed at it.
    copyTerminalItem_->setVisible(!*settable_);
    return *settable_;
}

void GatewayTrayMenu::OnGatewayToggled(bool on)
{
    if (on)
        gateway_->TurnOn();
    else
        gateway_->TurnOff();
    Update();
}

void GatewayTrayMenu::OnSystemProxyToggled(bool on)
{
    std::string error;
    if (on && gateway_->Running()) {
        // What the gateway reaches directly the desktop reaches without it. An unreadable file
        // gives the defaults, as it does the gateway.
        std::string readError;
        const userconfig::Settings settings = userconfig::CurrentSettings(readError);
        if (!systemProxy_->Apply(kGatewayHost, gateway_->Port(), settings.gateway.direct.Entries(),
                                 error))
            Notify(QStringLiteral("无法设置系统代理：") + QString::fromStdString(error), true);
    } else if (!on && !systemProxy_->Restore(error)) {
        Notify(QStringLiteral("无法恢复系统代理设置：") + QString::fromStdString(error), true);
    }
    Update();
}

void GatewayTrayMenu::Notify(const QString& text, bool warning)
{
    if (QSystemTrayIcon::supportsMessages() && tray_->isVisible()) {
        tray_->showMessage(QStringLiteral("青鸾盒"), text,
                           warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
        return;
    }
    // No notifications here: a message box that does not hold up the program.
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information,
                                QStringLiteral("青鸾盒"), text, QMessageBox::Ok, window_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
