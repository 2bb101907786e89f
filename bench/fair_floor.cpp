// The fair floor of the start-up and memory benchmarks: what any program doing this job has to do
// before its window shows. It loads the same CJK font and the window's own style sheet (the look
// is part of the job: Fusion with the sheet on top, as the program sets it), and lays out the three
// list texts (read from the files named on the command line) in three tabs of a fixed 745x508
// window.
//
//   fair_floor HTTP_LIST SOCKS4_LIST SOCKS5_LIST
#include "Fonts.h"
#include "StyleManager.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HTTP_LIST SOCKS4_LIST SOCKS5_LIST\n", argv[0]);
        return 2;
    }

    if (!StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), false)) {
        std::fprintf(stderr, "the window's style is not compiled in\n");
        return 1;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("fair-floor"));
    window.setFont(SongFont(14)); // as the program's form
    window.setFixedSize(745, 508);
    auto* tabs = new QTabWidget(&window);
    tabs->setGeometry(0, 0, 745, 452);

    const char* const titles[] = {"HTTP代理", "SOCKS4代理", "SOCKS5代理"};
    for (int kind = 0; kind < 3; ++kind) {
        QFile file(QString::fromLocal8Bit(argv[kind + 1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[kind + 1]);
            return 1;
        }
        auto* memo = new QPlainTextEdit;
        if (kind == 0)
            memo->setFont(SongFont(15)); // the first memo's own font, as in the program
        memo->setPlainText(QString::fromUtf8(file.readAll()));
        tabs->addTab(memo, QString::fromUtf8(titles[kind]));
    }

    window.show();
    return app.exec();
}
