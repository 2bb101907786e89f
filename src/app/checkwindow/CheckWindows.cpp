#include "CheckWindows.h"

#include "CheckSession.h"
#include "CheckWindow.h"
#include "ProxyListKind.h"
#include "SettingsFile.h"

#include <QtGlobal>
#include <QuillboxSettings.h>
#include <chrono>
#include <string>

CheckSetup CheckSetupFromSettingsFile()
{
    const userconfig::BuildDefaults build = userconfig::BuiltInDefaults();
    std::string error;
    userconfig::CheckSettings check = userconfig::CurrentSettings(error, build).check;
    if (!error.empty())
        qWarning("quillbox: %s", error.c_str());
    // A build that names its own check address (the tests, the demo) stays on it: the public
    // HTTPS address and the public judge are asked only when the user's file names them.
    if (!build.checkUrl.empty() &&
        check.httpsUrl == userconfig::DefaultSettings(build).check.httpsUrl &&
        check.httpsUrl != check.url)
        check.https = false;
    if (!build.checkUrl.empty() && check.judgeUrl == userconfig::DefaultJudgeUrl)
        check.judge = false;

    CheckSetup setup;
    setup.checkUrl = check.url;
    setup.limits.connectTimeout = std::chrono::seconds(check.connectTimeout);
    setup.limits.totalTimeout = std::chrono::seconds(check.timeout);
    setup.limits.maxConcurrent = std::size_t(check.parallel);
    setup.options.expect = check.expect;
    setup.options.httpsUrl = check.https ? check.httpsUrl : std::string();
    setup.options.detectType = check.detectType;
    setup.options.judgeUrl = check.judge ? check.judgeUrl : std::string();
    return setup;
}

CheckWindows::CheckWindows(QObject* parent) : QObject(parent) {}

CheckWindows::~CheckWindows()
{
    for (QPointer<CheckWindow>& window : windows_)
        delete window.data();
}

CheckWindow* CheckWindows::Check(ProxyListKind kind, const QString& tabCaption,
                                 const QString& listText)
{
    QPointer<CheckWindow>& window = windows_[std::size_t(kind)];
    if (!window) {
        // A window of its own, not a child of the main window: it stays when the main window
        // hides to the tray, and its check goes on.
        window = new CheckWindow(ProtocolOf(kind), tabCaption, std::string(settings::CheckUrl));
        window->SetSetupSource(&CheckSetupFromSettingsFile);
        connect(window, &CheckWindow::useAsGatewayRequested, this,
                &CheckWindows::useAsGatewayRequested);
        connect(window, &CheckWindow::checkStarted, this, &CheckWindows::checkStarted);
        connect(window, &CheckWindow::checkEnded, this, &CheckWindows::checkEnded);
    }
    window->ShowList(listText);
    return window;
}

CheckWindow* CheckWindows::WindowOf(ProxyListKind kind) const
{
    return windows_[std::size_t(kind)];
}

bool CheckWindows::AnyChecking() const
{
    for (const QPointer<CheckWindow>& window : windows_)
        if (window && window->Checking())
            return true;
    return false;
}
