/*
 * Loads the sources file, fetches its enabled sources and merges what comes back into the three
 * text lists. FetchAll posts each result to the GUI thread and holds it until the sources before
 * it are in; Show then merges it, appends the new text and records the outcome that LastOutcome
 * returns. One merge object serves a whole run and is given the lists' present text before the
 * first result can reach it.
 */
#include "ListSources.h"

#include "ConfigPaths.h"
#include "FetchGuard.h"
#include "SourceFetchFront.h"
#include "SourceListMerge.h"
#include "SourcesFile.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QtGlobal>
#include <memory>
#include <vector>

ListSources::ListSources(QWidget* window, std::array<QPlainTextEdit*, 3> lists)
    : QObject(window), window_(window), lists_(lists)
{}

// The loaded file is dropped at once: the call matters only for what it leaves on disk, and a
// failure is only logged.
void ListSources::EnsureSourcesFile()
{
    userconfig::SourcesFile file;
    std::string error;
    if (file.LoadOrCreate(userconfig::SourcesPath(), error) ==
        userconfig::SourcesFile::LoadOutcome::Failed)
        qWarning("quillbox: sources file: %s", error.c_str());
}

void ListSources::FetchAll()
{
    userconfig::SourcesFile file;
    std::string error;
    if (file.LoadOrCreate(userconfig::SourcesPath(), error) ==
        userconfig::SourcesFile::LoadOutcome::Failed) {
        qWarning("quillbox: sources file: %s", error.c_str());
        return;
    }
    std::vector<SourceRequest> requests;
    for (std::size_t i = 0; i < file.LineCount(); ++i) {
        const userconfig::SourceLine& line = file.Line(i);
        if (line.isSource && line.enabled)
            requests.push_back({line.kind, line.location});
    }
    if (requests.empty())
        return;

    // Shared with the queued calls below, which may still be on their way when this returns.
    struct Progress
    {
        SourceListMerge merge;
        std::map<std::size_t, SourceResult> waiting; // arrived before an earlier source
        std::size_t next = 0;                        // the next source to show
    };
    auto progress = std::make_shared<Progress>();
    for (std::size_t list = 0; list < lists_.size(); ++list)
        progress->merge.AddExisting(static_cast<ProxyProtocol>(list),
                                    lists_[list]->toPlainText().toStdU16String());
    // Show fills only the fields of its own branch, so this reset is what clears an old failure
    // text before a success.
    for (const SourceRequest& request : requests)
        outcomes_[request.location] = SourceOutcome{};

    // The lists take the sources in the file's order, each as soon as those before it are in.
    auto arrived = [this, progress, requests](SourceResult&& result) {
        progress->waiting.emplace(result.index, std::move(result));
        // If source 1 arrives first it waits, as next is 0; when source 0 arrives, both are shown
        // and next ends at 2.
        for (auto found = progress->waiting.find(progress->next); found != progress->waiting.end();
             found = progress->waiting.find(++progress->next)) {
            Show(requests[found->first].location, found->second, progress->merge);
            progress->waiting.erase(found);
        }
    };
    // The fetch reads requests by reference, so Run must not return before it ends. The queued
    // calls use the copy inside arrived, and Qt drops them if this object is destroyed first.
    FetchGuard::Of(window_).Run([this, &requests, arrived](const std::atomic<bool>& cancel) {
        FetchSourcesThroughModule(
            requests, SourceLimits{}, &cancel, [this, arrived](SourceResult&& result) {
                // To the GUI thread, which owns the lists.
                QMetaObject::invokeMethod(
                    this, [arrived, r = std::move(result)]() mutable { arrived(std::move(r)); },
                    Qt::QueuedConnection);
            });
        return 0;
    });
}

void ListSources::Show(const std::string& location, SourceResult& result, SourceListMerge& merge)
{
    SourceOutcome& outcome = outcomes_[location];
    outcome.took = result.took;
    if (!result.failure.empty()) {
        outcome.state = SourceOutcome::State::Failed;
        outcome.failure = std::move(result.failure);
    } else {
        const SourceListMerge::Added added = merge.Add(result.entries, SourceLabel(location));
        outcome.state = SourceOutcome::State::Fetched;
        outcome.entries = added.added;
        outcome.notShown = added.notShown;
        for (std::size_t list = 0; list < lists_.size(); ++list) {
            if (added.text[list].empty())
                continue;
            // A separate cursor leaves the user's selection in the widget unreplaced.
            QTextCursor end(lists_[list]->document());
            end.movePosition(QTextCursor::End);
            end.insertText(QString::fromStdU16String(added.text[list]));
        }
    }
    emit sourceDone(QString::fromStdString(location));
}

SourceOutcome ListSources::LastOutcome(const std::string& location) const
{
    const auto found = outcomes_.find(location);
    return found != outcomes_.end() ? found->second : SourceOutcome{};
}
