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

using userconfig::GatewayUpstream;

namespace {

constexpr char kGatewayHost[] = "127.0.0.1";

// "（高匿 8、普匿 4）": the upstreams in service by anonymity, those not judged (yet) as 未知; ""
// when none is.
QString AnonymityCounts(std::vector<GatewayUpstream> inService)
{
    const GatewayPool serving(std::move(inService));
    QStringList parts;
    for (const Anonymity anonymity :
         {Anonymity::Elite, Anonymity::Anonymous, Anonymity::Transparent}) {
        if (const std::size_t count = serving.CountOf(anonymity))
            parts << QString::fromStdU16String(AnonymityText(anonymity)) + QLatin1Char(' ') +
                         QString::number(count);
    }
    if (const std::size_t unknown =
            serving.CountOf(Anonymity::Unknown) + serving.CountOf(Anonymity::NotJudged))
        parts << QStringLiteral("未知 %1").arg(unknown);
    return parts.isEmpty() ? QString()
                           : QStringLiteral("（%1）").arg(parts.join(QStringLiteral("、")));
}

// "上游 12 个（高匿 8、普匿 4），休息中 2，下次补充 14:30", or while the pool is empty
// "上游为空，正在补充…".
QString PoolState(const GatewayController& gateway)
{
    const std::size_t inService = gateway.InService();
    const QString next =
        gateway.Refilling() ? QStringLiteral("正在补充…")
        : gateway.NextRefill().isValid()
            ? QStringLiteral("下次补充 ") + gateway.NextRefill().toString(QStringLiteral("HH:mm"))
            : QString();
    if (inService == 0)
        return QStringLiteral("上游为空") +
               (next.isEmpty() ? QString() : QStringLiteral("，") + next);
    QString text = QStringLiteral("上游 %1 个%2")
                       .arg(inService)
                       .arg(AnonymityCounts(gateway.InServiceUpstreams()));
    if (!gateway.Resting().empty())
        text += QStringLiteral("，休息中 %1").arg(gateway.Resting().size());
    if (!next.isEmpty())
        text += QStringLiteral("，") + next;
    return text;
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
    refillItem_ = menu->addAction(QStringLiteral("立即补充上游"));
    refillItem_->setObjectName(QStringLiteral("N_RefillNow"));
    refillItem_->setToolTip(QStringLiteral("重新获取列表来源，检测不在池中的代理，补足上游"));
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
    connect(refillItem_, &QAction::triggered, gateway_, &GatewayController::RefillNow);
    connect(gateway_, &GatewayController::poolEmptied, this, [this] {
        // Said once per outage; the desktop keeps pointing at the gateway, which answers that
        // it has no upstream rather than going around it.
        QString text = QStringLiteral("网关上游为空，正在从列表来源补充…");
        if (systemProxy_->IsApplied())
            text += QStringLiteral("系统代理仍指向网关，补充完成前网页打不开；"
                                   "要直接上网，可在托盘菜单取消“系统代理”。");
        Notify(text, true);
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
    refillItem_->setEnabled(running && !gateway_->Refilling());

    QString tip = window_ ? window_->windowTitle() : QString();
    if (running)
        tip += QStringLiteral("\n网关 %1:%2 · %3 · 直连 %4")
                   .arg(QLatin1String(kGatewayHost))
                   .arg(gateway_->Port())
                   .arg(PoolState(*gateway_))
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
