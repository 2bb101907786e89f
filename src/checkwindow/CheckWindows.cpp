#include "CheckWindows.h"

#include "CheckWindow.h"
#include "ProxyListKind.h"

#include <QuillboxSettings.h>
#include <string>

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
    }
    window->ShowList(listText);
    return window;
}

CheckWindow* CheckWindows::WindowOf(ProxyListKind kind) const
{
    return windows_[std::size_t(kind)];
}
