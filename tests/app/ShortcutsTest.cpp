// CreateShortcut and the Desktop Entry it writes, on real files: every test gets its own HOME and
// XDG folders in a temporary folder, and reads back what landed on disk.
#include "ShellLink.h"
#include "Unit_Shortcuts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QuillboxSettings.h>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Readable failure messages for the texts compared below.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// ---- Reading a Desktop Entry back, by the Desktop Entry rules -----------------------------------

// The string escapes of the file: \s \n \t \r \\. Any other backslash pair is kept as it is.
QString UnescapeValue(const QString& raw)
{
    QString out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != u'\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const QChar next = raw[++i];
        switch (next.unicode()) {
        case u's':
            out += u' ';
            break;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'\\':
            out += u'\\';
            break;
        default:
            out += u'\\';
            out += next;
        }
    }
    return out;
}

struct Entry
{
    QStringList keys; // in file order, to catch duplicates and extras
    std::map<QString, QString> values;

    QString operator[](const char* key) const
    {
        const auto it = values.find(QString::fromUtf8(key));
        return it == values.end() ? QString() : it->second;
    }
};

// Reads "[Desktop Entry]" and its key=value lines; whitespace around "=" and at the line's end is
// ignored, as readers do, then the string escapes are undone.
std::optional<Entry> ReadEntry(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (lines.isEmpty() || lines.first() != u"[Desktop Entry]"_s) {
        return std::nullopt;
    }
    Entry entry;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty()) {
            continue;
        }
        const qsizetype eq = lines[i].indexOf(u'=');
        if (eq < 0) {
            return std::nullopt;
        }
        const QString key = lines[i].left(eq).trimmed();
        entry.keys << key;
        entry.values[key] = UnescapeValue(lines[i].mid(eq + 1).trimmed());
    }
    return entry;
}

// Splits an (already string-unescaped) Exec value into the program and its arguments. Inside
// quotes a backslash goes before '"', '`', '$' and '\' and before nothing else, and '`' and '$'
// never stand alone; then "%%" is a literal "%". Any other field code, a reserved character
// outside quotes or an open quote makes the value unusable for a launcher that is to start
// exactly one file: nullopt.
std::optional<QStringList> ParseExec(const QString& exec)
{
    const QString reserved = u"\t\n\"'\\><~|&;$*?#()`"_s;
    QStringList argv;
    qsizetype i = 0;
    while (i < exec.size()) {
        if (exec[i] == u' ') {
            ++i;
            continue;
        }
        QString arg;
        if (exec[i] == u'"') {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                const QChar c = exec[i++];
                if (c == u'"') {
                    closed = true;
                    break;
                }
                if (c == u'\\') {
                    if (i == exec.size() || !u"\"`$\\"_s.contains(exec[i])) {
                        return std::nullopt;
                    }
                    arg += exec[i++];
                } else if (c == u'`' || c == u'$') {
                    return std::nullopt; // must be escaped inside quotes
                } else {
                    arg += c;
                }
            }
            if (!closed) {
                return std::nullopt;
            }
        } else {
            while (i < exec.size() && exec[i] != u' ') {
                if (reserved.contains(exec[i])) {
                    return std::nullopt;
                }
                arg += exec[i++];
            }
        }
        QString expanded;
        for (qsizetype k = 0; k < arg.size(); ++k) {
            if (arg[k] != u'%') {
                expanded += arg[k];
            } else if (k + 1 < arg.size() && arg[k + 1] == u'%') {
                expanded += u'%';
                ++k;
            } else {
                return std::nullopt;
            }
        }
        argv << expanded;
    }
    return argv;
}

// ---- Files -------------------------------------------------------------------------------------

bool WriteFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions mode = {})
{
    if (!QDir().mkpath(QFileInfo(path).path())) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        return false;
    }
    file.close();
    return mode == QFileDevice::Permissions{} || file.setPermissions(mode);
}

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below a folder (files, folders, links, hidden ones), relative to it.
QStringList Tree(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << QDir(folder).relativeFilePath(it.next());
    }
    out.sort();
    return out;
}

// Every launcher below a folder, as absolute paths.
QStringList Launchers(const QString& folder)
{
    QStringList out;
    for (const QString& rel : Tree(folder)) {
        if (rel.endsWith(u".desktop"_s) && QFileInfo(folder + u'/' + rel).isFile()) {
            out << folder + u'/' + rel;
        }
    }
    return out;
}

unsigned Mode(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const QByteArray kProgram = "#!/bin/sh\nexit 0\n";

// ---- Fixture -----------------------------------------------------------------------------------

class Shortcuts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        root = root_.path();
        home = root + u"/home"_s;
        config = root + u"/config"_s;
        data = root + u"/data"_s;
        bin = root + u"/bin"_s;
        const QString runtime = root + u"/runtime"_s;
        for (const QString& dir : {home, config, data, bin, runtime}) {
            ASSERT_TRUE(QDir().mkpath(dir));
        }
        ASSERT_TRUE(QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // QStandardPaths reads these at every call, so each test sees only its own folders.
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::HomeLocation), home);
    }

    // An executable file below bin.
    QString Program(const QString& relative)
    {
        const QString path = bin + u'/' + relative;
        EXPECT_TRUE(WriteFile(path, kProgram,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                  QFileDevice::ExeOther));
        return path;
    }

    // XDG_CONFIG_HOME/user-dirs.dirs, as xdg-user-dirs writes it.
    void SetUserDirs(const QString& desktopLine)
    {
        ASSERT_TRUE(
            WriteFile(config + u"/user-dirs.dirs"_s,
                      u"# written by xdg-user-dirs-update\n%1\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n"_s
                          .arg(desktopLine)
                          .toUtf8()));
    }

    QString root, home, config, data, bin;

private:
    QTemporaryDir root_;
};

// ---- The destination
// -----------------------------------------------------------------------------

enum class Given
{
    Empty,
    Existing,
    ExistingWithDelimiter,
    Missing,
};
enum class Lands
{
    Desktop,
    Applications,
    Autostart,
    GivenFolder,
    Nowhere,
};

struct DestinationRow
{
    Given folder;
    int id;
    Lands expected;
};

TEST_F(Shortcuts, DestinationFollowsFolderAndSpecialFolderId)
{
    const DestinationRow rows[] = {
        {Given::Empty, -1, Lands::Desktop},
        {Given::Empty, 0, Lands::Desktop},
        {Given::Empty, 2, Lands::Applications},
        {Given::Empty, 7, Lands::Autostart},
        {Given::Empty, -2, Lands::Nowhere},
        {Given::Empty, 5, Lands::Nowhere}, // a special folder this platform does not have
        {Given::Existing, -1, Lands::GivenFolder},
        {Given::Existing, -9, Lands::GivenFolder},
        {Given::ExistingWithDelimiter, -1, Lands::GivenFolder},
        {Given::Missing, -1, Lands::Nowhere},
        {Given::Existing, 0, Lands::Desktop},
        {Given::Missing, 2, Lands::Applications},
        {Given::Existing, 3, Lands::Nowhere},
    };
    const QString target = Program(u"tools/lister"_s);
    const QString desktop = home + u"/Desktop"_s; // no user-dirs.dirs: the XDG default
    const QString given = root + u"/links"_s;
    const std::map<Lands, QString> folders = {{Lands::Desktop, desktop},
                                              {Lands::Applications, data + u"/applications"_s},
                                              {Lands::Autostart, config + u"/autostart"_s},
                                              {Lands::GivenFolder, given}};
    for (const auto& [lands, folder] : folders) {
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    for (const DestinationRow& row : rows) {
        QString folder;
        switch (row.folder) {
        case Given::Empty:
            break;
        case Given::Existing:
            folder = given;
            break;
        case Given::ExistingWithDelimiter:
            folder = given + u'/';
            break;
        case Given::Missing:
            folder = root + u"/no-such-folder"_s;
            break;
        }
        SCOPED_TRACE(testing::Message()
                     << "folder '" << folder.toStdString() << "', id " << row.id);

        const bool saved = CreateShortcut(target, u"X"_s, folder, row.id);

        if (row.expected == Lands::Nowhere) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(Launchers(root), QStringList());
        } else {
            EXPECT_TRUE(saved);
            EXPECT_EQ(Launchers(root), QStringList{folders.at(row.expected) + u"/X.desktop"_s});
        }
        EXPECT_FALSE(QFileInfo::exists(root + u"/no-such-folder"_s));
        for (const QString& launcher : Launchers(root)) {
            ASSERT_TRUE(QFile::remove(launcher));
        }
    }
}

struct DesktopRow
{
    const char* userDirsLine; // nullptr: no user-dirs.dirs at all
    const char* desktop;      // relative to HOME, or absolute below the test root with "/"
    bool exists;
};

// The desktop is wherever user-dirs.dirs says, in any language; the start-up call lands there.
// A desktop folder that does not exist is not made: the launcher is then not written.
TEST_F(Shortcuts, DesktopFolderComesFromUserDirs)
{
    const DesktopRow rows[] = {
        {nullptr, "Desktop", true},
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"", "桌面", true},
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"", "桌面", false},
        {"XDG_DESKTOP_DIR=\"$HOME/My Desktop\"", "My Desktop", true},
        {"XDG_DESKTOP_DIR=\"@ROOT@/elsewhere/デスクトップ\"", "/elsewhere/デスクトップ", true},
    };
    const QString exe = Program(u"opt/quillbox/quillbox"_s);
    // The English default exists all along, so a hit there would be a wrong choice.
    ASSERT_TRUE(QDir().mkpath(home + u"/Desktop"_s));

    for (const DesktopRow& row : rows) {
        SCOPED_TRACE(row.userDirsLine ? row.userDirsLine : "no user-dirs.dirs");
        QFile::remove(config + u"/user-dirs.dirs"_s);
        if (row.userDirsLine) {
            SetUserDirs(QString::fromUtf8(row.userDirsLine).replace(u"@ROOT@"_s, root));
        }
        const QString rel = QString::fromUtf8(row.desktop);
        const QString desktop = rel.startsWith(u'/') ? root + rel : home + u'/' + rel;
        if (row.exists) {
            ASSERT_TRUE(QDir().mkpath(desktop));
        } else {
            ASSERT_TRUE(QDir(desktop).removeRecursively());
        }

        const bool saved = CreateShortcut(exe, u"青鸾盒"_s, QString(), -1);

        if (row.exists) {
            EXPECT_TRUE(saved);
            EXPECT_EQ(Launchers(root), QStringList{desktop + u"/青鸾盒.desktop"_s});
        } else {
            EXPECT_FALSE(saved);
            EXPECT_FALSE(QFileInfo::exists(desktop));
            EXPECT_EQ(Launchers(root), QStringList());
        }
        for (const QString& launcher : Launchers(root)) {
            ASSERT_TRUE(QFile::remove(launcher));
        }
    }
}

// ---- Link names and the working directory ------------------------------------------------------

struct NameRow
{
    const char* target; // below bin
    const char* linkName;
    const char* file; // the launcher's file name
    const char* name; // its Name value
    const char* path; // its Path value, below bin
};

TEST_F(Shortcuts, LinkNameAndWorkingDirectory)
{
    const NameRow rows[] = {
        {"Tools/lister.exe", "", "lister.desktop", "lister", "Tools/"},
        {"Tools/a.b.exe", "", "a.b.desktop", "a.b", "Tools/"},
        {"Tools/lister", "", "lister.desktop", "lister", "Tools/"},
        {"Tools.d/lister", "", "lister.desktop", "lister", "Tools.d/"},
        {"Tools/ends.", "", "ends.desktop", "ends", "Tools/"},
        // Cut down to nothing: the file is ".desktop"; the menu shows the target's name.
        {"Tools/.hidden", "", ".desktop", ".hidden", "Tools/"},
        {"Tools/lister.exe", "x.y", "x.y.desktop", "x.y", "Tools/"},
        {"Tools/lister.exe", "青鸾盒", "青鸾盒.desktop", "青鸾盒", "Tools/"},
        {"Tools/lister.exe", " padded ", " padded .desktop", " padded ", "Tools/"},
    };
    const QString dest = root + u"/links"_s;
    ASSERT_TRUE(QDir().mkpath(dest));

    for (const NameRow& row : rows) {
        SCOPED_TRACE(testing::Message() << row.target << " / '" << row.linkName << "'");
        const QString target = Program(QString::fromUtf8(row.target));

        ASSERT_TRUE(CreateShortcut(target, QString::fromUtf8(row.linkName), dest, -1));

        ASSERT_EQ(Tree(dest), QStringList{QString::fromUtf8(row.file)});
        const auto entry = ReadEntry(dest + u'/' + QString::fromUtf8(row.file));
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["Name"], QString::fromUtf8(row.name));
        EXPECT_EQ((*entry)["Path"], bin + u'/' + QString::fromUtf8(row.path));
        EXPECT_EQ(ParseExec((*entry)["Exec"]), QStringList{target});
        ASSERT_TRUE(QFile::remove(dest + u'/' + QString::fromUtf8(row.file)));
    }
}

// The arguments are copies: the caller's texts come back as they were.
TEST_F(Shortcuts, CallerTextsStayAsTheyWere)
{
    QString target = Program(u"lister.exe"_s);
    QString linkName;
    QString folder = root + u"/links/"_s;
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString targetBefore = target;
    const QString folderBefore = folder;

    ASSERT_TRUE(CreateShortcut(target, linkName, folder, -1));

    EXPECT_EQ(target, targetBefore);
    EXPECT_TRUE(linkName.isEmpty());
    EXPECT_EQ(folder, folderBefore);
}

// A relative target still names one file when the desktop runs it from elsewhere.
TEST_F(Shortcuts, RelativeTargetIsWrittenAbsolute)
{
    const QString target = Program(u"Tools/lister"_s);
    const QString dest = root + u"/links"_s;
    ASSERT_TRUE(QDir().mkpath(dest));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(bin));
    const bool saved = CreateShortcut(u"Tools/lister"_s, QString(), dest, -1);
    ASSERT_TRUE(QDir::setCurrent(before));

    ASSERT_TRUE(saved);
    const auto entry = ReadEntry(dest + u"/lister.desktop"_s);
    ASSERT_TRUE(entry);
    EXPECT_EQ(ParseExec((*entry)["Exec"]), QStringList{target});
    EXPECT_EQ((*entry)["Path"], bin + u"/Tools/"_s);
}

// ---- What the target must be -------------------------------------------------------------------

struct TargetRow
{
    const char* what;
    std::function<QString(const QString& bin)> make; // returns the target path
    bool saved;
};

TEST_F(Shortcuts, TargetMustBeAReachableFile)
{
    const TargetRow rows[] = {
        {"missing", [](const QString& b) { return b + u"/absent.exe"_s; }, false},
        {"empty path", [](const QString&) { return QString(); }, false},
        {"a folder",
         [](const QString& b) {
             QDir().mkpath(b + u"/folder.exe"_s);
             return b + u"/folder.exe"_s;
         },
         false},
        {"a dangling symbolic link",
         [](const QString& b) {
             QFile::link(b + u"/gone.exe"_s, b + u"/dangling.exe"_s);
             return b + u"/dangling.exe"_s;
         },
         false},
        {"a symbolic link to a folder",
         [](const QString& b) {
             QDir().mkpath(b + u"/real-folder"_s);
             QFile::link(b + u"/real-folder"_s, b + u"/folder-link"_s);
             return b + u"/folder-link"_s;
         },
         false},
        {"a symbolic link to a file",
         [](const QString& b) {
             WriteFile(b + u"/real.exe"_s, kProgram);
             QFile::link(b + u"/real.exe"_s, b + u"/file-link.exe"_s);
             return b + u"/file-link.exe"_s;
         },
         true},
    };
    const QString desktop = home + u"/Desktop"_s;
    const QString dest = root + u"/links"_s;
    ASSERT_TRUE(QDir().mkpath(desktop));
    ASSERT_TRUE(QDir().mkpath(dest));

    for (const TargetRow& row : rows) {
        SCOPED_TRACE(row.what);
        const QString target = row.make(bin);

        EXPECT_EQ(CreateShortcut(target, u"X"_s, dest, -1), row.saved);
        EXPECT_EQ(CreateShortcut(target, QString(), QString(), -1), row.saved);

        if (row.saved) {
            // The link is written as passed, not resolved.
            const auto entry = ReadEntry(dest + u"/X.desktop"_s);
            ASSERT_TRUE(entry);
            EXPECT_EQ(ParseExec((*entry)["Exec"]), QStringList{target});
            EXPECT_EQ(Tree(desktop), QStringList{u"file-link.desktop"_s});
        } else {
            EXPECT_EQ(Tree(dest), QStringList());
            EXPECT_EQ(Tree(desktop), QStringList());
        }
    }
}

// ---- Saving
// --------------------------------------------------------------------------------------

TEST_F(Shortcuts, SecondCallReplacesTheFirst)
{
    const QString target = Program(u"lister.exe"_s);
    const QString dest = root + u"/links"_s;
    const QString launcher = dest + u"/lister.desktop"_s;
    ASSERT_TRUE(QDir().mkpath(dest));
    ASSERT_TRUE(CreateShortcut(target, QString(), dest, -1));
    const QByteArray first = ReadBytes(launcher);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_TRUE(WriteFile(launcher, "stale", QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    EXPECT_TRUE(CreateShortcut(target, QString(), dest, -1));

    EXPECT_EQ(ReadBytes(launcher), first);
    EXPECT_EQ(Mode(launcher), 0755u);
    EXPECT_EQ(Tree(dest), QStringList{u"lister.desktop"_s}); // no temporary file left behind
}

struct SaveFailureRow
{
    const char* what;
    // Prepares the case; returns {target, link name, folder}.
    std::function<std::tuple<QString, QString, QString>(const QString& root, const QString& target)>
        make;
};

// Saves that cannot succeed return false and change nothing. The tests run as root, where mode
// bits do not stop a write, so the cases are ones that fail for root too.
TEST_F(Shortcuts, FailedSaveWritesNothing)
{
    std::vector<SaveFailureRow> rows = {
        {"a folder where nobody may create files",
         [](const QString&, const QString& t) {
             return std::tuple{t, u"X"_s, u"/proc"_s};
         }},
        {"a folder in the way of the launcher",
         [](const QString& r, const QString& t) {
             QDir().mkpath(r + u"/links/X.desktop"_s);
             return std::tuple{t, u"X"_s, r + u"/links"_s};
         }},
        {"a link name a file name cannot hold",
         [](const QString& r, const QString& t) {
             return std::tuple{t, u"sub/X"_s, r + u"/links"_s};
         }},
        {"a target name with a control character no Desktop Entry can carry",
         [](const QString&, const QString& t) {
             const QString odd = QFileInfo(t).path() + u"/odd\x01name"_s;
             QFile::copy(t, odd);
             return std::tuple{odd, u"Odd"_s, QFileInfo(t).path() + u"/../links"_s};
         }},
    };
    if (::geteuid() != 0) {
        rows.push_back({"a read-only folder", [](const QString& r, const QString& t) {
                            const QString ro = r + u"/links/read-only"_s;
                            QDir().mkpath(ro);
                            QFile::setPermissions(ro,
                                                  QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                            return std::tuple{t, u"X"_s, ro};
                        }});
    }
    const QString target = Program(u"lister.exe"_s);
    ASSERT_TRUE(QDir().mkpath(root + u"/links"_s));

    for (const SaveFailureRow& row : rows) {
        SCOPED_TRACE(row.what);
        const auto [rowTarget, linkName, folder] = row.make(root, target);
        ASSERT_TRUE(QFileInfo(rowTarget).isFile());
        ASSERT_TRUE(QFileInfo(folder).isDir());
        const QStringList before = Tree(root); // every folder the test may write lies below root

        EXPECT_FALSE(CreateShortcut(rowTarget, linkName, folder, -1));

        EXPECT_EQ(Tree(root), before);
        EXPECT_FALSE(QFileInfo(folder + u'/' + linkName + u".desktop"_s).isFile());
    }
}

// A write that breaks off half-way (here: the file-size limit, which binds root as well) keeps
// the old launcher whole and leaves no temporary file.
TEST_F(Shortcuts, WriteBrokenOffKeepsTheOldLauncher)
{
    const QString dest = root + u"/links"_s;
    ASSERT_TRUE(QDir().mkpath(dest));
    ASSERT_TRUE(CreateShortcut(Program(u"old/lister"_s), QString(), dest, -1));
    const QByteArray old = ReadBytes(dest + u"/lister.desktop"_s);
    const QString newer = Program(u"new/lister"_s);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    tiny.rlim_cur = 16;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool result = CreateShortcut(newer, QString(), dest, -1);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(result);
    EXPECT_EQ(ReadBytes(dest + u"/lister.desktop"_s), old);
    EXPECT_EQ(Tree(dest), QStringList{u"lister.desktop"_s});
}

// ---- Hostile names
// -------------------------------------------------------------------------------

struct HostileRow
{
    const char* target; // below bin
    const char* linkName;
};

const HostileRow kHostile[] = {
    {"with space/the tool", "the tool"},
    {"quote\"d/it's \"here\"", "it's \"here\""},
    {"dollar$HOME/x$(id)${USER}", "x$(id)${USER}"},
    {"back`tick`/a`uname`b", "a`uname`b"},
    {"per%cent/%f %u %%", "%f %u %%"},
    {"back\\slash\\/a\\nb\\\\", "a\\nb\\\\"},
    {"中文目录/青鸾盒", "青鸾盒"},
    {"line\nfeed/tab\there\r", "tab\there\r"},
    {"semi;colon=eq#hash/[x] <y> |z| &w* ?~", "[x] <y> |z| &w* ?~"},
    {" lead/trail ", " trail "},
    {"all \"'$`%\\中/\"'$`%\\ 中", "\"'$`%\\ 中"},
};

class HostileNames : public Shortcuts
{
protected:
    // Writes the launcher of one row into links/; returns its path.
    QString Write(const HostileRow& row, QString* target)
    {
        *target = Program(QString::fromUtf8(row.target));
        const QString dest = root + u"/links"_s;
        EXPECT_TRUE(QDir().mkpath(dest));
        EXPECT_TRUE(CreateShortcut(*target, QString::fromUtf8(row.linkName), dest, -1));
        return dest + u'/' + QString::fromUtf8(row.linkName) + u".desktop"_s;
    }
};

TEST_F(HostileNames, EntryNamesExactlyTheTarget)
{
    for (const HostileRow& row : kHostile) {
        SCOPED_TRACE(row.target);
        QString target;
        const QString launcher = Write(row, &target);

        EXPECT_EQ(Mode(launcher), 0755u);
        const auto entry = ReadEntry(launcher);
        ASSERT_TRUE(entry);
        // Nothing beyond what the launcher needs: no arguments, comment, terminal or keys.
        EXPECT_EQ(entry->keys,
                  (QStringList{u"Type"_s, u"Name"_s, u"Exec"_s, u"Path"_s, u"Icon"_s}));
        EXPECT_EQ((*entry)["Type"], u"Application"_s);
        EXPECT_EQ((*entry)["Name"], QString::fromUtf8(row.linkName));
        EXPECT_EQ(ParseExec((*entry)["Exec"]), QStringList{target});
        EXPECT_EQ((*entry)["Path"], QFileInfo(target).path() + u'/');
        EXPECT_EQ((*entry)["Icon"],
                  QString::fromUtf8(settings::AppId.data(), settings::AppId.size()));
    }
}

TEST_F(HostileNames, EntryPassesDesktopFileValidate)
{
    const QString tool = QStandardPaths::findExecutable(u"desktop-file-validate"_s);
    if (tool.isEmpty()) {
        GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
    }
    for (const HostileRow& row : kHostile) {
        SCOPED_TRACE(row.target);
        QString target;
        const QString launcher = Write(row, &target);

        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(tool, {launcher});
        ASSERT_TRUE(validate.waitForFinished(-1));
        EXPECT_EQ(validate.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(validate.exitCode(), 0);
        // It prints errors and hints alike; a clean file gives no output at all.
        EXPECT_EQ(QString::fromUtf8(validate.readAll()), QString());
    }
}

// The desktop's own launcher code (GLib's, through "gio launch") starts the very file, in the
// target's folder. GLib checks that the program exists before expanding "%%", so it refuses a
// launcher whose path holds a "%"; those rows are left to the parser test above.
TEST_F(HostileNames, GioLaunchStartsExactlyTheTarget)
{
    const QString gio = QStandardPaths::findExecutable(u"gio"_s);
    if (gio.isEmpty()) {
        GTEST_SKIP() << "gio is not installed (package libglib2.0-bin)";
    }
    const QString mark = root + u"/mark"_s;
    for (const HostileRow& row : kHostile) {
        if (QString::fromUtf8(row.target).contains(u'%')) {
            continue;
        }
        SCOPED_TRACE(row.target);
        QString target;
        const QString launcher = Write(row, &target);
        // Reports the program's own path and its working folder, NUL-separated.
        ASSERT_TRUE(
            WriteFile(target,
                      "#!/bin/sh\nprintf '%s\\0%s\\0' \"$0\" \"$PWD\" > \"$MARK.tmp\"\n"
                      "mv \"$MARK.tmp\" \"$MARK\"\n",
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QFile::remove(mark);

        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"MARK"_s, mark);
        launch.setProcessEnvironment(env);
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.start(gio, {u"launch"_s, launcher});
        ASSERT_TRUE(launch.waitForFinished(-1));
        ASSERT_EQ(launch.exitCode(), 0) << launch.readAll().toStdString();

        // gio returns once the program is spawned; wait for its report.
        QDeadlineTimer patience(30000);
        while (!QFileInfo::exists(mark) && !patience.hasExpired()) {
            QThread::msleep(20);
        }
        const QList<QByteArray> report = ReadBytes(mark).split('\0');
        ASSERT_EQ(report.size(), 3);
        EXPECT_EQ(QFile::decodeName(report[0]), target);
        EXPECT_EQ(QFile::decodeName(report[1]), QFileInfo(target).path());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Nothing may reach the real home before the first test points HOME at its own folder.
    QTemporaryDir base;
    if (!base.isValid()) {
        return 1;
    }
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        qputenv(var, QFile::encodeName(base.path()));
    }
    QFile::setPermissions(base.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
