/*
 * Checks how StyleManager finds a sheet among the compiled-in resources by the name in its first
 * line, applies it over the Fusion style, and reports a missing or unreadable one. The tests share
 * the application's base style and sheet and the manager's resource prefix; the fixture resets
 * these, so a test can point the prefix at its own set of sheets. An error box is modal and holds
 * up the call that opens it, so the helper that closes boxes must exist before such a call. The
 * header tests at the end need none of this and pass strings straight to the parser.
 */
#include "StyleManager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

// Readable failure messages (gtest finds these next to the types, in the global namespace).
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
// Position first, then size, for example "4,29 737x419".
void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

namespace {

// The exact first line of the built-in sheet, version included, so a new version there needs the
// same change here.
const QString kHeader = QStringLiteral("/* QuillboxStyle: Amethyst Kamri; version 1.0 */");

// A copy of what a box showed, so that it can still be checked after the box has closed.
struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons standardButtons;
    qsizetype buttonCount = 0;
};

// While it lives, records and closes (through its Close button, as a user would) every modal
// message box that opens; the box's own event loop runs the polling timer.
class ModalBoxCloser
{
public:
    ModalBoxCloser()
    {
        timer_.setInterval(5);
        // The callback uses this object, and the timer is a member of it, so the calls stop when
        // the object is destroyed.
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    const std::vector<SeenBox>& Seen() const { return seen_; }

private:
    void Poll()
    {
        // The cast gives null both when no modal widget is open and when the open one is not a
        // message box. A box that is not visible yet is left for a later tick.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        // Recorded before the click, because the click closes the box and hands control back to
        // the code that opened it.
        seen_.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                         box->buttons().size()});
        if (QAbstractButton* close = box->button(QMessageBox::Close)) {
            close->click();
        } else {
            // A box without a Close button is closed all the same, so the test fails on what was
            // recorded instead of hanging.
            box->done(0);
        }
    }
    QTimer timer_;
    std::vector<SeenBox> seen_;
};

// Gives an empty string when the resource cannot be opened, so a comparison with a real sheet
// fails instead of stopping the program.
QString ReadResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Every test starts unstyled on the "Windows" base style, so that a switch to Fusion shows.
class StyleManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Without this base style a switch to Fusion could not be told from no switch at all, so
        // the test stops here.
        ASSERT_TRUE(QStyleFactory::keys().contains(QStringLiteral("Windows"), Qt::CaseInsensitive));
        QApplication::setStyle(QStringLiteral("Windows"));
        qApp->setStyleSheet(QString());
    }
    void TearDown() override
    {
        // The prefix is static and would otherwise carry over into the next test.
        StyleManager::SetResourcePrefix(StyleManager::kDefaultResourcePrefix);
        qApp->setStyleSheet(QString());
    }
    // The base style under the sheet: while a sheet is in force, QApplication::style() is Qt's
    // sheet style, which has no name of its own.
    static QString BaseStyle()
    {
        // Takes the sheet off, reads the name and puts the same sheet back, so callers find the
        // application as they left it. The name is in lower case, hence "fusion" and "windows" in
        // the expectations.
        const QString sheet = qApp->styleSheet();
        qApp->setStyleSheet(QString());
        const QString name = QApplication::style()->name().toLower();
        qApp->setStyleSheet(sheet);
        return name;
    }
};

TEST_F(StyleManagerTest, TheBuiltInStyleIsFoundByNameAndApplied)
{
    EXPECT_EQ(StyleManager::StyleNames(), QStringList{QStringLiteral("Amethyst Kamri")});

    // No box is expected, but errors are switched on below; should one open, it is closed and
    // recorded instead of blocking the test.
    ModalBoxCloser closer;
    ASSERT_TRUE(StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), true));
    EXPECT_TRUE(closer.Seen().empty());
    EXPECT_TRUE(qApp->styleSheet().startsWith(kHeader + QLatin1Char('\n')));
    // The whole resource is in force unchanged, header line included.
    EXPECT_EQ(qApp->styleSheet(), ReadResource(QStringLiteral(":/styles/amethyst-kamri.qss")));
    EXPECT_EQ(BaseStyle(), QStringLiteral("fusion"));
}

// Qt takes a plain function pointer as message handler, which cannot carry captured state, so the
// handler and its findings are kept in variables outside the test.
QtMessageHandler previousHandler = nullptr;
QStringList styleWarnings;

void CollectStyleWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Keeps messages above debug level that mention "style" in any letter case. Every message is
    // also passed on, so the normal output loses nothing.
    if (type != QtDebugMsg && text.contains(QLatin1String("style"), Qt::CaseInsensitive)) {
        styleWarnings.append(text);
    }
    previousHandler(type, context, text);
}

// The sheet must parse (Qt only warns about a broken sheet) and give the look it promises:
// an amethyst-tinted face, memos with a light background and dark text.
TEST_F(StyleManagerTest, TheBuiltInSheetParsesAndGivesItsLook)
{
    // Measured before the style is applied, to have something to compare with. The middle of an
    // empty 40 by 40 widget shows the plain face colour.
    QWidget unstyled;
    unstyled.resize(40, 40);
    const QColor unstyledFace = unstyled.grab().toImage().pixelColor(20, 20);

    // Cleared because the list outlives the test. The handler has to be in place before the sheet
    // is set, or warnings from parsing it would be missed.
    styleWarnings.clear();
    previousHandler = qInstallMessageHandler(CollectStyleWarnings);
    ASSERT_TRUE(StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), false));

    // Brings together many kinds of widget, among them a disabled button, so that the sheet's
    // rules for them are put to use and can raise their warnings. The layouts make the window the
    // owner of the widgets, so no deletes are needed.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabWidget;
    auto* group = new QGroupBox;
    auto* memo = new QPlainTextEdit(QStringLiteral("127.0.0.1:8080\n"));
    (new QVBoxLayout(group))->addWidget(memo);
    tabs->addTab(group, QStringLiteral("HTTP代理"));
    tabs->addTab(new QLabel(QStringLiteral("label")), QStringLiteral("关于"));
    layout->addWidget(tabs);
    layout->addWidget(new QLineEdit(QStringLiteral("1.0.20150418")));
    auto* disabled = new QPushButton(QStringLiteral("disabled"));
    disabled->setEnabled(false);
    layout->addWidget(new QPushButton(QStringLiteral("button")));
    layout->addWidget(disabled);
    auto* status = new QStatusBar;
    status->showMessage(QStringLiteral("status"));
    layout->addWidget(status);
    QMenu menu;
    menu.addAction(QStringLiteral("显示"));
    window.resize(300, 300);
    window.show();
    // The menu is never shown, so it has to be told to take on the sheet. The grab that follows
    // makes the window paint itself.
    menu.ensurePolished();
    (void)window.grab();

    QWidget face;
    face.resize(40, 40);
    const QColor styledFace = face.grab().toImage().pixelColor(20, 20);
    // Put back before the checks, so that later tests do not add to the list.
    qInstallMessageHandler(previousHandler);

    EXPECT_TRUE(styleWarnings.isEmpty()) << styleWarnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(styledFace, unstyledFace);
    // Qt gives greys a hue of -1, so this check shows a colourless face for what it is before the
    // hue range is tested.
    EXPECT_GT(styledFace.hsvSaturation(), 0);
    EXPECT_GE(styledFace.hsvHue(), 260); // violet to purple
    EXPECT_LE(styledFace.hsvHue(), 300);
    // The memo paints its text on the viewport, a child widget, so the colours are read there.
    // Lightness runs from 0 to 255: the background must be nearly white and the text nearly black.
    const QPalette memoColours = memo->viewport()->palette();
    EXPECT_GT(memoColours.color(QPalette::Base).lightness(), 240);
    EXPECT_LT(memoColours.color(QPalette::Text).lightness(), 60);
}

// The window places its controls on pages of a fixed client area; the sheet's tab and pane
// metrics must give that area whatever the window's font.
TEST_F(StyleManagerTest, TheBuiltInSheetKeepsThePageClientArea)
{
    ASSERT_TRUE(StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), false));
    // A tab bar normally grows with its font, which would push the page down; the same rectangle
    // must come out at all three sizes.
    for (const int pixelSize : {12, 14, 16}) {
        SCOPED_TRACE(pixelSize);
        QTabWidget tabs;
        QFont font = tabs.font();
        font.setPixelSize(pixelSize);
        tabs.setFont(font);
        auto* page = new QWidget;
        tabs.addTab(page, QStringLiteral("HTTP代理"));
        tabs.addTab(new QWidget, QStringLiteral("关于"));
        tabs.resize(745, 452);
        tabs.show();
        // Delivers events still waiting in the queue, so that pending layout work is done before
        // the page is measured.
        QApplication::sendPostedEvents();

        // The page starts 4 from the left and 29 from the top, which leaves 745 - 4 - 737 = 4 at
        // the right and 452 - 29 - 419 = 4 at the bottom. It is mapped to the tab widget because
        // its own position is relative to an inner container.
        EXPECT_EQ(QRect(page->mapTo(&tabs, QPoint(0, 0)), page->size()), QRect(4, 29, 737, 419));
    }
}

// A style is its header's name: neither the file name nor another name finds it.
TEST_F(StyleManagerTest, AStyleIsSelectedByItsHeaderNameNotByItsFileName)
{
    struct Case
    {
        const char* prefix;
        const char* name;
        const char* markerInSheet; // nullptr: not found
    };
    // The letter case of the name does not matter, but the name must be complete: "Amethyst" alone
    // finds nothing, and neither does the file name with or without its ending.
    const Case cases[] = {
        {":/test-styles-renamed", "Amethyst Kamri", "renamed-copy"},
        {":/test-styles-renamed", "amethyst KAMRI", "renamed-copy"},
        {":/test-styles-other", "Dusk Lilac", "other-style"},
        {":/test-styles-bom", "Amethyst Kamri", "bom-copy"},
        {":/test-styles-other", "Amethyst Kamri", nullptr},
        {":/test-styles-other", "amethyst-kamri", nullptr},
        {":/styles", "amethyst-kamri.qss", nullptr},
        {":/styles", "Amethyst", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " / " + c.name);
        StyleManager::SetResourcePrefix(QString::fromUtf8(c.prefix));
        // The rows share one application, so each starts from the unstyled state; a sheet left
        // over from the row before would make a failed search look like a success.
        QApplication::setStyle(QStringLiteral("Windows"));
        qApp->setStyleSheet(QString());

        const bool found = StyleManager::TrySetStyle(QString::fromUtf8(c.name), false);

        EXPECT_EQ(found, c.markerInSheet != nullptr);
        if (c.markerInSheet != nullptr) {
            // Several resource sets carry the same style name, so the marker text proves which
            // sheet was applied.
            EXPECT_TRUE(qApp->styleSheet().contains(QString::fromUtf8(c.markerInSheet)));
            // The applied text has to begin with the comment itself, so a byte-order mark in front
            // of it must not be passed on.
            EXPECT_TRUE(qApp->styleSheet().startsWith(QLatin1String("/* QuillboxStyle: ")));
            EXPECT_EQ(BaseStyle(), QStringLiteral("fusion"));
        } else {
            // A failed search may not touch anything, so the base style must not be switched
            // before the sheet is found.
            EXPECT_TRUE(qApp->styleSheet().isEmpty());
            EXPECT_EQ(BaseStyle(), QStringLiteral("windows"));
        }
    }
}

TEST_F(StyleManagerTest, AMissingStyleIsReportedOnceAndTheLookStaysAsItWas)
{
    struct Case
    {
        const char* prefix;
        const char* name;
        const char* message;
    };
    // A prefix with no resources under it counts as a missing style and gives the same message as
    // a set that lacks the name; it is not a load error.
    const Case cases[] = {
        {":/test-styles-other", "Amethyst Kamri", "Style 'Amethyst Kamri' not found"},
        {":/no-styles-here", "Amethyst Kamri", "Style 'Amethyst Kamri' not found"},
        {":/styles", "Violet Dawn", "Style 'Violet Dawn' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " / " + c.name);
        StyleManager::SetResourcePrefix(QString::fromUtf8(c.prefix));

        // A new one for each row, so the count below covers this call alone.
        ModalBoxCloser closer;
        EXPECT_FALSE(StyleManager::TrySetStyle(QString::fromUtf8(c.name), true));

        // Has to stop the test when it fails, because front() on an empty vector is undefined.
        ASSERT_EQ(closer.Seen().size(), 1u);
        const SeenBox& box = closer.Seen().front();
        EXPECT_EQ(box.title, QStringLiteral("Error"));
        EXPECT_EQ(box.text, QString::fromUtf8(c.message));
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.standardButtons, QMessageBox::StandardButtons(QMessageBox::Close));
        // The line above sees only standard buttons; the count also catches a custom one.
        EXPECT_EQ(box.buttonCount, 1);
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        EXPECT_EQ(BaseStyle(), QStringLiteral("windows"));
    }
}

TEST_F(StyleManagerTest, AMissingStyleWithoutShowErrorIsSilent)
{
    StyleManager::SetResourcePrefix(QStringLiteral(":/test-styles-other"));
    ModalBoxCloser closer;
    EXPECT_FALSE(StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), false));
    QApplication::processEvents(); // a box opened without its own loop would show up here
    EXPECT_TRUE(closer.Seen().empty());
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

// Any style resource that is not a readable style stops the collection, even when the style asked
// for is fine; the error names the failing resource.
TEST_F(StyleManagerTest, AnUnreadableStyleResourceThrowsNamingIt)
{
    const char* const failing[] = {
        ":/test-styles-broken-no-header/amethyst-kamri.qss",
        ":/test-styles-broken-empty-name/amethyst-kamri.qss",
        ":/test-styles-broken-second-line/amethyst-kamri.qss",
        ":/test-styles-broken-not-utf8/amethyst-kamri.qss",
        ":/test-styles-broken-empty/amethyst-kamri.qss",
        ":/test-styles-broken-beside-good/b-broken.qss",
        ":/test-styles-broken-duplicate/b-second.qss",
    };
    for (const char* resource : failing) {
        SCOPED_TRACE(resource);
        const QString path = QString::fromUtf8(resource);
        // Drops the last part of the path: ":/test-styles-broken-empty/amethyst-kamri.qss" gives
        // the prefix ":/test-styles-broken-empty". One string thus serves as the source of the
        // prefix and as the name expected in the error.
        StyleManager::SetResourcePrefix(path.section(QLatin1Char('/'), 0, -2));
        const std::string expected = std::string("Unable to load style '") + resource + "'";

        ModalBoxCloser closer;
        try {
            StyleManager::TrySetStyle(QStringLiteral("Amethyst Kamri"), true);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the other resources are still tried.
            ADD_FAILURE() << "no StyleLoadError";
        } catch (const StyleLoadError& error) {
            EXPECT_EQ(std::string(error.what()), expected);
            EXPECT_EQ(error.ResourceName(), path);
        }
        // The error goes to the caller as an exception and no box opens, even though errors were
        // asked to be shown.
        EXPECT_TRUE(closer.Seen().empty());
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        // Listing the names reads the same resources, so it fails in the same way.
        EXPECT_THROW(StyleManager::StyleNames(), StyleLoadError);
    }
}

TEST(StyleHeaderTest, TheFirstLineNamesTheStyle)
{
    struct Case
    {
        const char* sheet;
        const char* name; // "" when the sheet has no header
    };
    // The name is what stands between the colon and either the semicolon or the closing mark. A
    // semicolon must be followed by the lower-case word "version", white space and a single value,
    // so "version1.0" and "version 1.0 2.0" both spoil the header. A newline at the start makes
    // the first line empty, and the header on the second line is not looked at.
    const Case cases[] = {
        {"/* QuillboxStyle: Amethyst Kamri; version 1.0 */\nQWidget {}", "Amethyst Kamri"},
        {"/* QuillboxStyle: Amethyst Kamri */", "Amethyst Kamri"},
        {"  /*QuillboxStyle:Dusk Lilac;version 2.1*/ \r\nQWidget {}", "Dusk Lilac"},
        {"/* QuillboxStyle: 紫水晶 */", "紫水晶"},
        {"/* QuillboxStyle: ; version 1.0 */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; version */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; colour purple */", ""},
        {"/* Style: Amethyst Kamri */", ""},
        {"QWidget {} /* QuillboxStyle: Amethyst Kamri */", ""},
        {"\n/* QuillboxStyle: Amethyst Kamri */", ""},
        {"", ""},
        // White space: ASCII white space around the parts is dropped, other white space inside
        // the line belongs to the name.
        {"/*\tQuillboxStyle:\v Dusk  Lilac \f; \tversion\t2 \r*/", "Dusk  Lilac"},
        {"/* QuillboxStyle:\u3000Dusk Lilac */", "\u3000Dusk Lilac"},
        {"/* QuillboxStyle: Dusk/Lilac; version 2/b */", "Dusk/Lilac"},
        // The closing "*/" ends the line and nothing but the version part comes between.
        {"/* QuillboxStyle: Amethyst Kamri", ""},
        {"/* QuillboxStyle: Amethyst Kamri; version 1.0", ""},
        {"/* QuillboxStyle: Amethyst Kamri */ QWidget {}", ""},
        {"/* QuillboxStyle: Amethyst Kamri *//", ""},
        {"/* QuillboxStyle: Amethyst*Kamri */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; version 1.0; */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; version 1.0 2.0 */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; version1.0 */", ""},
        {"/* QuillboxStyle: Amethyst Kamri; Version 1.0 */", ""},
        {"/* quillboxstyle: Amethyst Kamri */", ""},
        {"/* QuillboxStyle: */", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        // Qt treats a null string and an empty one as equal, so "" in the table matches either
        // form of no name.
        EXPECT_EQ(StyleManager::NameInHeader(QString::fromUtf8(c.sheet)),
                  QString::fromUtf8(c.name));
    }
}

TEST(StyleHeaderTest, ALineThatIsNotValidUtf16IsNoHeader)
{
    // D800 is the first half of a surrogate pair and is followed here by a space, so the line is
    // not valid UTF-16. It must yield no name at all, not a damaged one.
    const QString sheet =
        QStringLiteral("/* QuillboxStyle: Amethyst") + QChar(0xD800) + QStringLiteral(" */");
    EXPECT_EQ(StyleManager::NameInHeader(sheet), QString());
}

} // namespace
