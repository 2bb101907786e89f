// The application object: the Qt application plus the error box for errors that escape a command.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <utility>

class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int& argc, char** argv);

    // Caption of the program's error boxes; never shown on a window, the taskbar or the tray.
    QString Title() const { return title_; }
    void SetTitle(const QString& title) { title_ = title; }

    // Shows an error that escaped a command in the error box; the program goes on.
    static void HandleException(const std::exception& error);
    static void HandleUnknownException();

private:
    QString title_;
};

// Runs a command so that any error escaping it reaches Application::HandleException instead of
// unwinding through the toolkit's event dispatch.
template <typename Command> auto Guarded(Command command)
{
    return [command = std::move(command)](auto&&...) {
        try {
            command();
        } catch (const std::exception& error) {
            Application::HandleException(error);
        } catch (...) {
            Application::HandleUnknownException();
        }
    };
}

// Modal message box with the error icon and one OK button.
void ShowErrorBox(const QString& caption, const QString& message);
