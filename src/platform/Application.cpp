#include "Application.h"

#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <iterator>

namespace {

// The sizes of the program icon in the resources, smallest first.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 72, 96, 128};

// The smallest size at least as large as asked for, else the largest (as QIcon picks among its
// pixmaps).
int BestIconSize(const QSize& size)
{
    const int asked = size.width() * size.height();
    for (int side : kIconSizes)
        if (side * side >= asked)
            return side;
    return *std::rbegin(kIconSizes);
}

// Each size is read as PNG by name: QIcon::addFile would first ask every image format plugin
// whether it reads PNG, which loads all of them (GIF, ICO, JPEG with libjpeg) at start-up.
QPixmap ReadIconSize(int side)
{
    QImageReader reader(QStringLiteral(":/icons/%1x%1/quillbox.png").arg(side), "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImageReader(&reader);
}

// The program icon, read from the resources in the size asked when one is asked for, and let go
// once the event loop runs again. The desktop takes what it needs once (the title bar's icons, all
// eight sizes, twice over while the window is first shown) and a tray paints one small size now
// and then; holding all eight decoded for the whole run would cost some 150 kB.
class ProgramIconEngine final : public QIconEngine
{
public:
    ProgramIconEngine()
    {
        forget_.setSingleShot(true);
        QObject::connect(&forget_, &QTimer::timeout, [this] { read_.clear(); });
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QPaintDevice* device = painter->device();
        const qreal ratio = device ? device->devicePixelRatioF() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = BestIconSize(size);
        QSize actual(side, side);
        if (actual.width() > size.width() || actual.height() > size.height())
            actual.scale(size, Qt::KeepAspectRatio);
        return actual;
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap read = Read(BestIconSize(size));
        const QSize actual = actualSize(size, mode, state);
        if (!read.isNull() && read.size() != actual)
            read = read.scaled(actual, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Disabled and selected looks come from the style, as for any icon (seldom asked for).
        if (mode != QIcon::Normal && !read.isNull())
            return QIcon(read).pixmap(read.size(), mode, state);
        return read;
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        QList<QSize> sizes;
        if (mode == QIcon::Normal && state == QIcon::Off)
            for (int side : kIconSizes)
                sizes << QSize(side, side);
        return sizes;
    }

    QString key() const override { return QStringLiteral("quillbox-program-icon"); }
    QIconEngine* clone() const override { return new ProgramIconEngine; }
    bool isNull() override { return false; }

private:
    QPixmap Read(int side)
    {
        if (const auto found = read_.constFind(side); found != read_.cend())
            return *found;
        const QPixmap pixmap = ReadIconSize(side);
        read_.insert(side, pixmap);
        forget_.start(0);
        return pixmap;
    }

    QHash<int, QPixmap> read_; // the sizes read since the event loop last ran
    QTimer forget_;
};

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("quillbox"));
    setApplicationVersion(QStringLiteral(QUILLBOX_VERSION));
    // The window has no icon of its own: wherever one is needed, the program icon stands in.
    setWindowIcon(QIcon(new ProgramIconEngine));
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
