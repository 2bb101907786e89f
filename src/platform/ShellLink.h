// The shell-link object: a launcher file that starts one program. On Linux the launcher is a
// freedesktop Desktop Entry (a ".desktop" file) and the shell's special folders are XDG folders.
#pragma once

#include <QString>

// Shell special-folder ids the program knows (the values the Windows shell uses for them).
inline constexpr int kSpecialFolderDesktop = 0;  // the user's desktop
inline constexpr int kSpecialFolderPrograms = 2; // the user's application menu
inline constexpr int kSpecialFolderStartup = 7;  // programs started at log-in

class ShellLink
{
public:
    // The program the launcher starts. A relative path is made absolute against the current
    // folder here, so the launcher never depends on where the desktop happens to run it from.
    void SetPath(const QString& path);
    // The folder the program starts in; empty leaves it to the desktop.
    void SetWorkingDirectory(const QString& folder);

    // Writes the launcher to linkPath, replacing a file of that name: a temporary file in the
    // same folder, mode 0755, renamed over the old one, so a failure leaves the old file (or
    // nothing) and never a half-written one. The entry's name is the file name without
    // ".desktop". False when the file could not be written, or when a value holds a control
    // character that a Desktop Entry cannot carry (tab, line feed and carriage return can).
    bool Save(const QString& linkPath) const;

private:
    QString path_;
    QString workingDirectory_;
};

// The file-system folder of a special-folder id: 0 the XDG desktop folder (user-dirs.dirs, which
// may name it in any language), 2 $XDG_DATA_HOME/applications, 7 $XDG_CONFIG_HOME/autostart.
// Any other id, or a folder the environment cannot name, gives an empty string. The folder is
// neither checked nor created.
QString SpecialFolderPath(int specialFolderId);
