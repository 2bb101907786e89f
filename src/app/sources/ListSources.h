// The list sources the user added, beside the built-in site: 一键获取 fetches them after the
// built-in pages and appends their entries to the three lists in the sources' order, each as
// soon as those before it are in, while the window keeps painting and takes no input. Each
// source's last result is kept for the sources dialog, also across runs; a failure never opens
// a box.
#pragma once

#include "ProxyEntry.h"
#include "SourceOutcome.h"
#include "SourceResults.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstddef>
#include <deque>
#include <string>

class QPlainTextEdit;
class QWidget;

class ListSources : public QObject
{
    Q_OBJECT

public:
    // Lines appended to a list in one go: a few milliseconds of the GUI thread, so that the window
    // keeps painting while a large source goes in.
    static constexpr std::size_t kLinesPerPiece = 200;

    // window: the window the fetch keeps busy; lists: its three lists in ProxyProtocol order.
    ListSources(QWidget* window, std::array<QPlainTextEdit*, 3> lists);

    // Writes the default sources file on first start (never over one that exists).
    static void EnsureSourcesFile();

    // Fetches every enabled source and appends its new entries to the lists. Returns when all
    // are in or the window is asked to close.
    void FetchAll();

    // The last result of a source, by its address, from this run or kept from an earlier one.
    SourceOutcome LastOutcome(const std::string& address) const;

    // Lines on their way into one list.
    struct Piece
    {
        std::size_t list;
        QString lines; // "\n"-led
    };

private:
    // From the fetch: one source's result and its lines, in the sources' order.
    void Arrived(const std::string& address, const SourceOutcome& outcome,
                 std::deque<Piece> pieces);
    // Appends waiting pieces for a few milliseconds, then lets the window paint.
    void AppendSome();

    QWidget* window_;
    std::array<QPlainTextEdit*, 3> lists_;
    mutable SourceResults results_; // read when first asked for
    std::deque<Piece> waiting_;
    QTimer appendTimer_;
};
