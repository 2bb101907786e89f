/*
 * A 10 ms timer keeps firing inside a modal box's nested event loop, where Poll copies what the
 * visible box shows and then ends it with result 0, so the blocked caller continues.
 */
#include "ModalWatcher.h"

#include <QAbstractButton>
#include <QApplication>

ModalWatcher::ModalWatcher()
{
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
}

ModalWatcher::~ModalWatcher()
{
    timer_.stop();
}

void ModalWatcher::Poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    SeenMessageBox seen{box->windowTitle(), box->text(), box->icon(), {}};
    for (QAbstractButton* button : box->buttons())
        seen.buttons.push_back(box->standardButton(button));
    seen_.push_back(seen);
    box->done(0);
}
