// Program entry: the application object, the style, the main window and the event loop.
#include "Application.h"
#include "ChildProcess.h"
#include "StyleManager.h"
#include "TerminationSignals.h"
#include "Unit1.h"

#include <QMessageBox>

int main(int argc, char* argv[])
{
    // Before anything opens a descriptor: a closed standard one must not be reused by a socket.
    MakeStandardDescriptorsValid();
    Application application(argc, argv);
    application.SetTitle(QStringLiteral("晨星效率工坊"));

    // A missing style is reported and the program runs unstyled; a style resource that cannot be
    // read ends the start-up before the window exists.
    try {
        StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), true);
    } catch (const StyleLoadError& error) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"),
                        QString::fromUtf8(error.what()), QMessageBox::Ok);
        box.exec();
        return 1;
    }

    new TForm1; // stores itself into Form1 before its creation handler runs
    // Closing the main window, however it is closed, ends the program.
    Form1->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(Form1, &QObject::destroyed, &application, &QCoreApplication::quit);
    // Ended from outside, it closes as 退出 closes it.
    QuitOnTerminationSignals([] {
        if (Form1)
            Form1->close();
    });

    Form1->show();
    return application.exec();
}
