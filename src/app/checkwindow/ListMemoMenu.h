// The context menu of a list memo: the standard edit items, then a separator, "复制为 ip:port",
// "复制为 scheme://ip:port" and "检测可用性…".
#pragma once

#include "ProxyEntry.h"

#include <QString>
#include <functional>

class QPlainTextEdit;

// Gives memo that menu. The copy items put every readable entry of the memo's text on the
// clipboard, one per line; the check item calls check. The memo's text is only read.
void InstallListMemoMenu(QPlainTextEdit* memo, ProxyProtocol protocol, std::function<void()> check);

// What the copy items put on the clipboard for a list text.
QString ListHostPortText(const QString& listText);
QString ListProxyUrlText(ProxyProtocol protocol, const QString& listText);
