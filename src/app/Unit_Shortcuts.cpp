#include "Unit_Shortcuts.h"

#include "ShellLink.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {

constexpr QChar kDelimiter = u'/';
constexpr QLatin1StringView kLinkExtension(".desktop");

QString LinkPath(const QString& folderPath, const QString& linkName)
{
    return folderPath + kDelimiter + linkName + kLinkExtension;
}

} // namespace

bool CreateShortcut(QString targetFile, QString linkName, QString folder, int specialFolderId)
{
    // isFile() follows symbolic links: a dangling one, or one to a folder, is no file.
    if (!QFileInfo(targetFile).isFile()) {
        return false;
    }

    if (linkName.isEmpty()) {
        linkName = targetFile.mid(targetFile.lastIndexOf(kDelimiter) + 1);
        const qsizetype dot = linkName.lastIndexOf(u'.');
        if (dot >= 0) {
            linkName.truncate(dot);
        }
    }

    ShellLink link;
    link.SetPath(targetFile);
    // The target's folder with its trailing delimiter; empty for a bare file name.
    link.SetWorkingDirectory(targetFile.left(targetFile.lastIndexOf(kDelimiter) + 1));

    if (folder.isEmpty() && specialFolderId == -1) {
        specialFolderId = kSpecialFolderDesktop;
    }

    QString linkPath;
    if (specialFolderId >= 0) {
        // The folder argument is not looked at here. A folder the platform does not know is a
        // failed save; a known folder that does not exist is not created and fails on saving.
        const QString specialFolder = SpecialFolderPath(specialFolderId);
        if (specialFolder.isEmpty()) {
            return false;
        }
        linkPath = LinkPath(specialFolder, linkName);
    } else {
        if (folder.endsWith(kDelimiter)) {
            folder.chop(1);
        }
        if (!QFileInfo(folder).isDir()) {
            return false;
        }
        linkPath = LinkPath(folder, linkName);
    }

    return link.Save(linkPath);
}
