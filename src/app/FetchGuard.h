// Keeps the main window painting but closed to the user while list pages are fetched: the
// transfer runs on a worker thread and the GUI thread waits for it in a local event loop.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QAction;
class QWidget;

class FetchGuard : public QObject
{
    Q_OBJECT

public:
    // Guards window; idleOnly are menu items that must not run in the middle of a fetch (they
    // are disabled meanwhile). The guard is a child of window.
    FetchGuard(QWidget* window, QList<QAction*> idleOnly);
    ~FetchGuard() override;

    // The guard of window (one is made, guarding no menu items, if it has none yet).
    static FetchGuard& Of(QWidget* window);

    // While a Hold lives, the program is busy: user input to its windows is dropped (the tray
    // icon, popup menus and modal boxes excepted, so that the tray menu's exit still works), the
    // idle-only items are disabled and the busy cursor shows. Closing the window meanwhile cancels
    // the running transfer and is carried out once the outermost Hold has ended. Holds nest.
    class Hold
    {
    public:
        explicit Hold(FetchGuard& guard);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        FetchGuard& guard_;
    };

    // Runs work(cancel) on a worker thread while the calling (GUI) thread goes on handling
    // events, busy as under a Hold, and returns its result or rethrows its exception once work
    // has ended. The cancel flag is raised when the window is asked to close; work must then
    // end soon.
    template <typename Work> auto Run(Work work)
    {
        using Result = std::invoke_result_t<Work&, const std::atomic<bool>&>;
        std::optional<Result> result;
        RunBeside([&](const std::atomic<bool>& cancel) { result.emplace(work(cancel)); });
        return std::move(*result);
    }

    // The window was asked to close during the current Hold: what is left of the work is dropped.
    bool CloseRequested() const { return closeRequested_; }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    void RunBeside(const std::function<void(const std::atomic<bool>&)>& work);
    void Enter();
    void Leave();

    QWidget* window_;
    QList<QPointer<QAction>> idleOnly_;
    QList<QPointer<QAction>> disabled_; // the idle-only items this guard disabled
    int depth_ = 0;
    bool closeRequested_ = false;
    std::atomic<bool> cancel_ = false;
};
