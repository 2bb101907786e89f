#include "ShellLink.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QuillboxSettings.h>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

constexpr QLatin1StringView kLinkExtension(".desktop");

// Desktop Entry string values may hold no control character; tab, line feed and carriage return
// have escapes, everything else would make the file invalid.
bool IsUnwritableControl(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0x7f;
}

bool IsWritableValue(const QString& value)
{
    return std::none_of(value.cbegin(), value.cend(), IsUnwritableControl);
}

// The file's string escaping. A space is written as "\s" only at the ends, where readers trim.
QString EscapeEntryValue(const QString& value)
{
    QString out;
    out.reserve(value.size() + 8);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case u'\\':
            out += u"\\\\";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\t':
            out += u"\\t";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u' ':
            out += (i == 0 || i == value.size() - 1) ? QStringView(u"\\s") : QStringView(u" ");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One double-quoted Exec argument: '"', '`', '$' and '\' take a backslash inside the quotes, and
// '%' is doubled so that no part of a file name is read as a field code. The file's string
// escaping comes on top of this.
QString QuoteExecArgument(const QString& argument)
{
    QString out(u'"');
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            out += u'\\';
            out += c;
        } else if (c == u'%') {
            out += u"%%";
        } else {
            out += c;
        }
    }
    out += u'"';
    return out;
}

QString AbsoluteIfRelative(const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path)) {
        return path;
    }
    QString base = QDir::currentPath();
    if (!base.endsWith(u'/')) {
        base += u'/';
    }
    return base + path;
}

// The name the desktop shows: the launcher's file name without ".desktop". A launcher called
// just ".desktop" (from a target like ".hidden") would show nothing, so it shows the target's
// file name instead.
QString EntryName(const QString& linkPath, const QString& target)
{
    QString name = QFileInfo(linkPath).fileName();
    if (name.endsWith(kLinkExtension)) {
        name.chop(kLinkExtension.size());
    }
    if (name.isEmpty()) {
        name = QFileInfo(target).fileName();
    }
    return name;
}

} // namespace

void ShellLink::SetPath(const QString& path)
{
    path_ = AbsoluteIfRelative(path);
}

void ShellLink::SetWorkingDirectory(const QString& folder)
{
    workingDirectory_ = AbsoluteIfRelative(folder);
}

bool ShellLink::Save(const QString& linkPath) const
{
    if (path_.isEmpty() || linkPath.isEmpty()) {
        return false;
    }
    const QString name = EntryName(linkPath, path_);
    if (!IsWritableValue(name) || !IsWritableValue(path_) || !IsWritableValue(workingDirectory_)) {
        return false;
    }

    QString text = u"[Desktop Entry]\nType=Application\n"_s;
    text += u"Name="_s + EscapeEntryValue(name) + u'\n';
    text += u"Exec="_s + EscapeEntryValue(QuoteExecArgument(path_)) + u'\n';
    if (!workingDirectory_.isEmpty()) {
        text += u"Path="_s + EscapeEntryValue(workingDirectory_) + u'\n';
    }
    text += u"Icon="_s + QString::fromUtf8(settings::AppId.data(), settings::AppId.size()) + u'\n';
    const QByteArray bytes = text.toUtf8();

    // QSaveFile writes a temporary file beside the target and renames it over the old one on
    // commit; returning before commit deletes the temporary file.
    // Unbuffered, so that a short write (disk full, file-size limit) shows in write()'s result:
    // Qt's buffered flush reports a partly written buffer as success.
    QSaveFile file(linkPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    // Executable, as desktops want of a launcher they are asked to trust.
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                      QFileDevice::ExeOther;
    if (file.write(bytes) != bytes.size() || !file.setPermissions(mode)) {
        return false;
    }
    return file.commit();
}

QString SpecialFolderPath(int specialFolderId)
{
    switch (specialFolderId) {
    case kSpecialFolderDesktop:
        // Follows XDG_CONFIG_HOME/user-dirs.dirs, so a desktop named "桌面" is found as such.
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    case kSpecialFolderPrograms:
        return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    case kSpecialFolderStartup: {
        const QString config =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        return config.isEmpty() ? QString() : config + u"/autostart"_s;
    }
    default:
        return {};
    }
}
