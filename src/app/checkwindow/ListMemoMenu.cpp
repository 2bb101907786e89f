/*
 * Puts two copy items and a check item into a memo's standard context menu. Each request for the
 * menu builds a new one, runs it until it closes and destroys it, so no menu is kept between
 * requests. The copy items parse the memo's text into entries and format those again, so the
 * clipboard gets rebuilt lines, not the raw text.
 */
#include "ListMemoMenu.h"

#include "Application.h"
#include "CheckExport.h"
#include "ReadProxyList.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <memory>
#include <string>

QString ListHostPortText(const QString& listText)
{
    return QString::fromStdString(HostPortLines(ReadProxyList(listText.toStdU16String()).entries));
}

QString ListProxyUrlText(ProxyProtocol protocol, const QString& listText)
{
    return QString::fromStdString(
        ProxyUrlLines(protocol, ReadProxyList(listText.toStdU16String()).entries));
}

void InstallListMemoMenu(QPlainTextEdit* memo, ProxyProtocol protocol, std::function<void()> check)
{
    // Without this policy the memo would show its own menu and customContextMenuRequested would
    // not be emitted.
    memo->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(
        memo, &QWidget::customContextMenuRequested, memo,
        [memo, protocol, check = std::move(check)](const QPoint& position) {
            // The caller owns the menu that createStandardContextMenu returns; this pointer
            // deletes it, with the actions added below, when the handler ends.
            std::unique_ptr<QMenu> menu(memo->createStandardContextMenu());
            menu->setObjectName(QStringLiteral("ListMemoMenu"));
            menu->addSeparator();
            QAction* copyHostPort = menu->addAction(QStringLiteral("复制为 ip:port"));
            QAction* copyUrl = menu->addAction(QStringLiteral("复制为 scheme://ip:port"));
            QAction* checkList = menu->addAction(QStringLiteral("检测可用性…"));
            copyHostPort->setObjectName(QStringLiteral("CopyHostPortAction"));
            copyUrl->setObjectName(QStringLiteral("CopyProxyUrlAction"));
            checkList->setObjectName(QStringLiteral("CheckListAction"));
            QObject::connect(copyHostPort, &QAction::triggered, Guarded([memo] {
                                 QGuiApplication::clipboard()->setText(
                                     ListHostPortText(memo->toPlainText()));
                             }));
            QObject::connect(copyUrl, &QAction::triggered, Guarded([memo, protocol] {
                                 QGuiApplication::clipboard()->setText(
                                     ListProxyUrlText(protocol, memo->toPlainText()));
                             }));
            // A reference is enough here: check is held by the enclosing handler, and exec returns
            // only once the menu has closed.
            QObject::connect(checkList, &QAction::triggered, Guarded([&check] { check(); }));
            // The scroll area reports the position in its viewport's coordinates.
            menu->exec(memo->viewport()->mapToGlobal(position));
        });
}
