// The tray's gateway entries below the described ones: 本地网关 (on/off), 系统代理 (the desktop
// goes through the gateway) or, on desktops without a system proxy to set, 复制终端代理设置, and
// 立即补充上游; the tray's tooltip with the gateway's state, its upstreams in service by
// anonymity, those resting and the next refill, and its notifications (what 用作网关 did, an
// empty pool).
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

class GatewayController;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;
namespace systemproxy {
class SystemProxy;
}

class GatewayTrayMenu : public QObject
{
    Q_OBJECT

public:
    // Adds the entries to menu; window's title is the tooltip's first line.
    GatewayTrayMenu(QWidget* window, QSystemTrayIcon* tray, QMenu* menu,
                    GatewayController* gateway);
    ~GatewayTrayMenu() override; // puts the desktop's proxy settings back

    QAction* GatewayItem() const { return gatewayItem_; }
    QAction* SystemProxyItem() const { return systemProxyItem_; }
    QAction* CopyTerminalItem() const { return copyTerminalItem_; }
    QAction* RefillItem() const { return refillItem_; }

    // Puts the desktop's proxy settings back, if 系统代理 changed them (at exit, too).
    void RestoreDesktop();

private:
    void Update();
    void OnGatewayToggled(bool on);
    void OnSystemProxyToggled(bool on);
    void Notify(const QString& text, bool warning);

    QPointer<QWidget> window_;
    QSystemTrayIcon* tray_;
    GatewayController* gateway_;
    std::unique_ptr<systemproxy::SystemProxy> systemProxy_;
    // Whether the desktop has a proxy setting we can change; asked once, when first needed.
    bool Settable();
    std::optional<bool> settable_;
    QAction* gatewayItem_;
    QAction* systemProxyItem_;
    QAction* copyTerminalItem_;
    QAction* refillItem_;
};
