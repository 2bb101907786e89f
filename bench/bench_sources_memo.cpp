// 200,000 entries from list sources arriving into the three lists as the program receives them:
// twelve sources on a scripted loopback server, fetched through the network module and appended
// by ListSources while the window is shown (Qt's offscreen platform). Printed: the longest time
// the window went without painting while they arrived (a timer asks for a repaint every 5 ms),
// and the resident memory after, beside a bare window (a second run of this program) that holds
// the same text in plain text edits.
#include "ListSources.h"
#include "NetworkModuleProcess.h"
#include "ScriptedHttpServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>

namespace {

constexpr std::size_t kEntries = 200000;
constexpr std::size_t kSources = 12;

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// A window like the program's: three lists in tabs.
struct ListsWindow
{
    QWidget window;
    QTabWidget tabs{&window};
    std::array<QPlainTextEdit*, 3> lists{};

    ListsWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(&tabs);
        for (QPlainTextEdit*& list : lists) {
            list = new QPlainTextEdit;
            list->setReadOnly(true);
            tabs.addTab(list, QStringLiteral("list"));
        }
        window.resize(745, 508);
        window.show();
        QApplication::processEvents();
    }
};

// Watches one widget's paints: the longest gap between two of them.
class PaintGaps : public QObject
{
public:
    explicit PaintGaps(QWidget* watched) { watched->installEventFilter(this); }
    void Start()
    {
        clock_.start();
        last_ = 0;
        longest_ = 0;
    }
    qint64 LongestMs() const { return std::max(longest_, clock_.elapsed() - last_); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && clock_.isValid()) {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        }
        return false;
    }

private:
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

int Bare(const QStringList& files)
{
    ListsWindow window;
    for (int i = 0; i < 3; ++i) {
        QFile file(files[i]);
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        window.lists[std::size_t(i)]->setPlainText(QString::fromUtf8(file.readAll()));
    }
    QApplication::processEvents();
    malloc_trim(0);
    std::printf("%ld\n", ResidentKiB());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--bare")
        return Bare({argv[2], argv[3], argv[4]});

    QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    OverrideNetworkModulePathForTesting(QUILLBOX_NETWORK_MODULE);

    // Twelve sources, four per list, each a plain list of distinct addresses.
    ScriptedHttpServer server;
    std::string sources = "# the benchmark's sources\n";
    const char* kinds[] = {"http", "socks4", "socks5"};
    for (std::size_t s = 0; s < kSources; ++s) {
        std::string body;
        for (std::size_t i = s; i < kEntries; i += kSources) {
            body += "10." + std::to_string(i >> 16) + '.' + std::to_string((i >> 8) & 255) + '.' +
                    std::to_string(i & 255) + ':' + std::to_string(1024 + i % 50000) + '\n';
        }
        server.Enqueue(HttpReply(200, "OK", body, "Content-Type: text/plain\r\n"));
        sources += std::string(kinds[s % 3]) + ' ' + server.Url("/list" + std::to_string(s)) + '\n';
    }
    QDir().mkpath(config.filePath(QStringLiteral("quillbox")));
    std::ofstream(config.filePath(QStringLiteral("quillbox/sources.txt")).toStdString()) << sources;

    ListsWindow window;
    ListSources listSources(&window.window, window.lists);
    PaintGaps gaps(window.lists[0]->viewport());
    QTimer repaint;
    repaint.setInterval(5);
    QObject::connect(&repaint, &QTimer::timeout, [&] { window.lists[0]->viewport()->update(); });
    repaint.start();
    gaps.Start();
    QElapsedTimer took;
    took.start();
    listSources.FetchAll();
    const qint64 longest = gaps.LongestMs();
    const qint64 tookMs = took.elapsed();
    repaint.stop();
    QApplication::processEvents();

    std::size_t lines = 0;
    QStringList files;
    for (std::size_t i = 0; i < 3; ++i) {
        const QString text = window.lists[i]->toPlainText();
        lines += std::size_t(text.count(QLatin1Char('\n')));
        const QString path = config.filePath(QStringLiteral("list%1.txt").arg(i));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        file.write(text.toUtf8());
        files << path;
    }
    malloc_trim(0);
    const long ours = ResidentKiB();
    QProcess bare;
    bare.start(QCoreApplication::applicationFilePath(), QStringList{"--bare"} + files);
    if (!bare.waitForFinished(60000))
        return 2;
    const long bareKiB = bare.readAllStandardOutput().trimmed().toLong();

    std::printf("sources memo: %zu lines in %lld ms\n", lines, static_cast<long long>(tookMs));
    std::printf("sources memo worst frame: %lld ms (bar <= 33, moonshot <= 16)\n",
                static_cast<long long>(longest));
    std::printf(
        "sources memo memory: %.2fx (%ld kB beside a bare window's %ld kB; target <= 1.3)\n",
        double(ours) / double(bareKiB), ours, bareKiB);
    return lines == kEntries ? 0 : 1;
}
