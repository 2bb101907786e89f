/*
 * Parses the address leniently and passes it to Qt's desktop services.
 */
#include "Shell.h"

#include <QDesktopServices>
#include <QUrl>

void OpenWithDefaultAction(const QString& address)
{
    QDesktopServices::openUrl(QUrl(address, QUrl::TolerantMode));
}
