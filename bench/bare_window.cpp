// The smallest Qt Widgets program with a window: what the start-up and memory benchmarks measure
// the program against.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare-window"));
    window.resize(745, 508);
    window.show();
    return app.exec();
}
