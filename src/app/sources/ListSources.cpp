#include "ListSources.h"

#include "ConfigPaths.h"
#include "FetchGuard.h"
#include "SourceAddress.h"
#include "SourceFetchFront.h"
#include "SourceListMerge.h"
#include "SourcesFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QtGlobal>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

namespace {

// How long one turn of appending may hold the GUI thread.
constexpr qint64 kAppendBudgetMs = 8;

// A source's lines for one list, cut into pieces of at most kLinesPerPiece lines.
void CutIntoPieces(std::size_t list, const std::u16string& lines,
                   std::deque<ListSources::Piece>& pieces)
{
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = start;
        for (std::size_t count = 0; end < lines.size(); ++end) {
            if (lines[end] == u'\n' && end > start && ++count == ListSources::kLinesPerPiece)
                break;
        }
        pieces.push_back({list, QString::fromStdU16String(lines.substr(start, end - start))});
        start = end;
    }
}

// The location a source tried in its turn: 0 is the first, then its mirrors.
const std::string& LocationTried(const SourceRequest& request, std::size_t turn)
{
    return turn == 0 || turn > request.mirrors.size() ? request.location
                                                      : request.mirrors[turn - 1];
}

// A location's host or file name, as its entries name it, for the 上次结果 text.
std::string Utf8Label(const std::string& location)
{
    return QString::fromStdU16String(SourceLabel(location)).toStdString();
}

} // namespace

ListSources::ListSources(QWidget* window, std::array<QPlainTextEdit*, 3> lists)
    : QObject(window), window_(window), lists_(lists), results_(userconfig::SourceResultsPath())
{
    appendTimer_.setInterval(0);
    connect(&appendTimer_, &QTimer::timeout, this, &ListSources::AppendSome);
}

namespace {

// The sources file as it stands, written with the defaults when there is none; false (logged)
// when it cannot be read.
bool LoadSources(userconfig::SourcesFile& file)
{
    std::string error;
    if (file.LoadOrCreate(userconfig::SourcesPath(), error) !=
        userconfig::SourcesFile::LoadOutcome::Failed)
        return true;
    qWarning("quillbox: sources file: %s", error.c_str());
    return false;
}

} // namespace

void ListSources::EnsureSourcesFile()
{
    userconfig::SourcesFile file;
    LoadSources(file);
}

void ListSources::FetchAll()
{
    userconfig::SourcesFile file;
    if (!LoadSources(file))
        return;
    std::vector<SourceRequest> requests;
    std::vector<std::string> addresses; // of the requests, as the file has them
    std::vector<std::string> named;     // every source of the file, whose results are kept
    for (std::size_t i = 0; i < file.LineCount(); ++i) {
        const userconfig::SourceLine& line = file.Line(i);
        if (line.isSource)
            named.push_back(line.location);
        if (!line.isSource || !line.enabled)
            continue;
        std::vector<std::string> alternatives = userconfig::AlternativesOf(line.location);
        SourceRequest& request = requests.emplace_back();
        request.kind = line.kind;
        request.location = std::move(alternatives.front());
        request.mirrors.assign(std::make_move_iterator(alternatives.begin() + 1),
                               std::make_move_iterator(alternatives.end()));
        addresses.push_back(line.location);
    }
    if (requests.empty())
        return;

    // Only the fetch's thread touches these once it runs: the lines are made there, and the GUI
    // thread only appends them. The merge is let go there too: freeing the keys of a few hundred
    // thousand entries would hold the window for a frame or two.
    auto merge = std::make_unique<SourceListMerge>();
    for (std::size_t list = 0; list < lists_.size(); ++list)
        merge->AddExisting(static_cast<ProxyProtocol>(list),
                           lists_[list]->toPlainText().toStdU16String());
    std::map<std::size_t, SourceResult> early; // arrived before a source above it
    std::size_t next = 0;                      // the next source in the file's order

    FetchGuard& guard = FetchGuard::Of(window_);
    const FetchGuard::Hold busy(guard);
    guard.Run([&](const std::atomic<bool>& cancel) {
        FetchSourcesThroughModule(requests, SourceLimits{}, &cancel, [&](SourceResult&& result) {
            early.emplace(result.index, std::move(result));
            for (auto found = early.find(next); found != early.end(); found = early.find(++next)) {
                const SourceRequest& request = requests[found->first];
                const std::string& address = addresses[found->first];
                SourceResult& done = found->second;
                SourceOutcome outcome;
                outcome.took = done.took;
                outcome.at = std::chrono::system_clock::now();
                for (std::size_t i = 0; i < done.failures.size(); ++i)
                    outcome.misses.push_back(
                        {Utf8Label(LocationTried(request, i)), done.failures[i]});
                std::deque<Piece> pieces;
                if (!done.failure.empty()) {
                    outcome.state = SourceOutcome::State::Failed;
                    outcome.failure = done.failure;
                } else {
                    const std::string& answered = LocationTried(request, done.answered);
                    if (done.answered > 0)
                        outcome.answeredBy = Utf8Label(answered);
                    const SourceListMerge::Added added = merge->Add(done.entries, done.places);
                    outcome.state = SourceOutcome::State::Fetched;
                    outcome.entries = added.added;
                    outcome.notShown = added.notShown;
                    for (std::size_t list = 0; list < added.text.size(); ++list)
                        CutIntoPieces(list, added.text[list], pieces);
                }
                early.erase(found);
                // To the GUI thread, which owns the lists.
                QMetaObject::invokeMethod(
                    this,
                    [this, address, outcome, pieces = std::move(pieces)]() mutable {
                        Arrived(address, outcome, std::move(pieces));
                    },
                    Qt::QueuedConnection);
            }
        });
        merge.reset();
        return 0;
    });
    // The last lines may still be going in: the window stays busy until they are, unless it is
    // closing.
    while (!waiting_.empty() && !guard.CloseRequested())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (guard.CloseRequested()) {
        waiting_.clear();
        appendTimer_.stop();
    }
    std::string error;
    if (!results_.Save(named, error))
        qWarning("quillbox: source results: %s", error.c_str());
}

void ListSources::Arrived(const std::string& address, const SourceOutcome& outcome,
                          std::deque<Piece> pieces)
{
    results_.Record(address, outcome);
    for (Piece& piece : pieces)
        waiting_.push_back(std::move(piece));
    if (!waiting_.empty() && !appendTimer_.isActive())
        appendTimer_.start();
}

void ListSources::AppendSome()
{
    QElapsedTimer turn;
    turn.start();
    while (!waiting_.empty() && turn.elapsed() < kAppendBudgetMs) {
        const Piece piece = std::move(waiting_.front());
        waiting_.pop_front();
        QTextDocument* document = lists_[piece.list]->document();
        // What the program adds is not the user's edit to undo, and its undo record grew with
        // every line: a quarter million lines made a list of records that the document copied
        // as a whole each time it doubled (10-25 ms in one piece at 16,384, 32,768, 65,536
        // lines). Adding text, as setting it, ends the undo history instead.
        document->setUndoRedoEnabled(false);
        QTextCursor end(document);
        end.movePosition(QTextCursor::End);
        end.insertText(piece.lines);
        document->setUndoRedoEnabled(true);
    }
    if (waiting_.empty())
        appendTimer_.stop();
}

SourceOutcome ListSources::LastOutcome(const std::string& address) const
{
    return results_.Last(address);
}
