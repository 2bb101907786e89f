// The list sources the user added, beside the built-in site: 一键获取 fetches them after the
// built-in pages and appends their entries to the three lists as each source arrives, while the
// window keeps painting and takes no input. Each source's last result is kept for the sources
// dialog; a failure never opens a box.
#pragma once

#include "ProxyEntry.h"
#include "SourceOutcome.h"

#include <QObject>
#include <QString>
#include <array>
#include <map>
#include <string>

class QPlainTextEdit;
class SourceListMerge;
struct SourceResult;
class QWidget;

class ListSources : public QObject
{
    Q_OBJECT

public:
    // window: the window the fetch keeps busy; lists: its three lists in ProxyProtocol order.
    ListSources(QWidget* window, std::array<QPlainTextEdit*, 3> lists);

    // Writes the default sources file on first start (never over one that exists).
    static void EnsureSourcesFile();

    // Fetches every enabled source and appends its new entries to the lists. Returns when all
    // are in or the window is asked to close.
    void FetchAll();

    // The last result of a source, by its location.
    SourceOutcome LastOutcome(const std::string& location) const;

signals:
    // A source's result is in (on the GUI thread).
    void sourceDone(const QString& location);

private:
    void Show(const std::string& location, SourceResult& result, SourceListMerge& merge);

    QWidget* window_;
    std::array<QPlainTextEdit*, 3> lists_;
    std::map<std::string, SourceOutcome> outcomes_;
};
