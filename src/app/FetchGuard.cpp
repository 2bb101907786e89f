#include "FetchGuard.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <exception>
#include <thread>

namespace {

bool IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// Popup menus (the tray menu among them) and the tray icon's own window, which bypasses the
// window manager, keep their input: that is how the user reaches 退出 during a fetch. So do modal
// boxes, which can only have opened during the fetch and would otherwise never close.
bool KeepsInput(QObject* receiver)
{
    Qt::WindowFlags flags;
    bool modal = false;
    if (const auto* widget = qobject_cast<QWidget*>(receiver)) {
        flags = widget->window()->windowFlags();
        modal = widget->window()->isModal();
    } else if (const auto* window = qobject_cast<QWindow*>(receiver)) {
        flags = window->flags();
        modal = window->modality() != Qt::NonModal;
    } else {
        return true; // not aimed at a window
    }
    return modal || (flags & Qt::WindowType_Mask) == Qt::Popup ||
           flags.testFlag(Qt::BypassWindowManagerHint);
}

} // namespace

FetchGuard::FetchGuard(QWidget* window, QList<QAction*> idleOnly) : QObject(window), window_(window)
{
    setObjectName(QStringLiteral("FetchGuard"));
    for (QAction* item : idleOnly)
        idleOnly_ << item;
}

FetchGuard::~FetchGuard()
{
    if (depth_ > 0) {
        closeRequested_ = false; // the window is going already
        depth_ = 1;
        Leave();
    }
}

FetchGuard& FetchGuard::Of(QWidget* window)
{
    if (auto* guard = window->findChild<FetchGuard*>(QString(), Qt::FindDirectChildrenOnly))
        return *guard;
    return *new FetchGuard(window, {});
}

FetchGuard::Hold::Hold(FetchGuard& guard) : guard_(guard)
{
    guard_.Enter();
}

FetchGuard::Hold::~Hold()
{
    guard_.Leave();
}

void FetchGuard::Enter()
{
    if (depth_++ > 0)
        return;
    qApp->installEventFilter(this);
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    for (const QPointer<QAction>& item : idleOnly_) {
        if (item && item->isEnabled()) {
            item->setEnabled(false);
            disabled_ << item;
        }
    }
}

void FetchGuard::Leave()
{
    if (--depth_ > 0)
        return;
    for (const QPointer<QAction>& item : disabled_) {
        if (item)
            item->setEnabled(true);
    }
    disabled_.clear();
    QApplication::restoreOverrideCursor();
    qApp->removeEventFilter(this);
    cancel_ = false;
    if (closeRequested_) {
        closeRequested_ = false;
        // From the event loop, once the commands on the stack have returned: closing deletes the
        // window, which must not happen under them.
        QTimer::singleShot(0, window_, [window = window_] { window->close(); });
    }
}

bool FetchGuard::eventFilter(QObject* receiver, QEvent* event)
{
    if (event->type() == QEvent::Close && receiver == window_) {
        // Put off until the fetch has unwound; the transfer is abandoned at once.
        event->ignore();
        closeRequested_ = true;
        cancel_ = true;
        return true;
    }
    // Dropped, not queued: a click given during the fetch does nothing afterwards either.
    return IsUserInput(event->type()) && !KeepsInput(receiver);
}

void FetchGuard::RunBeside(const std::function<void(const std::atomic<bool>&)>& work)
{
    const Hold busy(*this);
    QEventLoop loop;
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work(cancel_);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // The loop also ends when the application is told to quit: then the work is cancelled.
    if (!done)
        cancel_ = true;
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}
