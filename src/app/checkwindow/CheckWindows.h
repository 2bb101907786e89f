// The check windows of the main window: one per list kind, made when first asked for.
#pragma once

#include "GatewayPoolFile.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <array>

class CheckWindow;
struct CheckSetup;
enum class ProxyListKind;

// What the next check asks, from quillbox.conf as it is now ($XDG_CONFIG_HOME/quillbox; a missing
// file gives the defaults).
CheckSetup CheckSetupFromSettingsFile();

class CheckWindows : public QObject
{
    Q_OBJECT

public:
    explicit CheckWindows(QObject* parent = nullptr);
    ~CheckWindows() override; // closes and deletes the windows (a running check stops)

    // Shows the kind's window in front with listText; new text starts a new check.
    CheckWindow* Check(ProxyListKind kind, const QString& tabCaption, const QString& listText);
    // The kind's window, or nullptr while none was asked for.
    CheckWindow* WindowOf(ProxyListKind kind) const;
    // Whether a check the user started runs in any of them.
    bool AnyChecking() const;

signals:
    // Those of every window.
    void useAsGatewayRequested(const std::vector<userconfig::GatewayUpstream>& working);
    void checkStarted();
    void checkEnded(const std::vector<userconfig::GatewayUpstream>& working);

private:
    std::array<QPointer<CheckWindow>, 3> windows_;
};
