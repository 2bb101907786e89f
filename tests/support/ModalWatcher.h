// Answers the next modal message box from inside its own event loop and records what it showed.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <vector>

struct SeenMessageBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<QMessageBox::StandardButton> buttons;
};

// While it lives, every modal QMessageBox that opens is recorded and closed at once.
class ModalWatcher
{
public:
    ModalWatcher();
    ~ModalWatcher();
    const std::vector<SeenMessageBox>& Seen() const { return seen_; }

private:
    void Poll();
    QTimer timer_;
    std::vector<SeenMessageBox> seen_;
};
