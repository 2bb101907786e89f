// Launchers for a program: on the desktop, in the application menu, among the log-in programs or
// in a given folder.
#pragma once

#include <QString>

// Writes the launcher linkName + ".desktop" that starts targetFile in the target's own folder.
// An empty linkName becomes the target's file name cut before its last ".". With a
// specialFolderId of 0 or more the launcher goes into that special folder (0 desktop,
// 2 application menu, 7 log-in programs) and folder is not looked at; otherwise into folder,
// which must exist (an empty folder with id -1 means the desktop). True only when the launcher
// was saved; false, with nothing written, when the target is not a reachable file, the folder
// does not exist or the special folder is unknown. Every argument is a copy: the caller's texts
// stay as they are.
bool CreateShortcut(QString targetFile, QString linkName, QString folder, int specialFolderId);
