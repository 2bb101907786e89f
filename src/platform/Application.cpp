#include "Application.h"

#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>

namespace {

// Each size is read as PNG by name: QIcon::addFile would first ask every image format plugin
// whether it reads PNG, which loads all of them (GIF, ICO, JPEG with libjpeg) at start-up.
QIcon ProgramIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 72, 96, 128}) {
        QImageReader reader(QStringLiteral(":/icons/%1x%1/quillbox.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImageReader(&reader));
    }
    return icon;
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("quillbox"));
    setApplicationVersion(QStringLiteral(QUILLBOX_VERSION));
    // The window has no icon of its own: wherever one is needed, the program icon stands in.
    setWindowIcon(ProgramIcon());
    // Hiding to the tray leaves no visible window, and an error box closed while the window is
    // hidden must not end the program: only closing the main window does.
    setQuitOnLastWindowClosed(false);
}

void Application::HandleException(const std::exception& error)
{
    auto* app = qobject_cast<Application*>(QCoreApplication::instance());
    ShowErrorBox(app ? app->Title() : QString(), QString::fromLocal8Bit(error.what()));
}

void Application::HandleUnknownException()
{
    auto* app = qobject_cast<Application*>(QCoreApplication::instance());
    ShowErrorBox(app ? app->Title() : QString(), QStringLiteral("Unknown error"));
}

void ShowErrorBox(const QString& caption, const QString& message)
{
    QMessageBox box(QMessageBox::Critical, caption, message, QMessageBox::Ok);
    box.exec();
}
