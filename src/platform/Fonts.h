// The window's font "宋体" (SimSun) and its stand-ins where SimSun is not installed.
#pragma once

#include <QFont>

// SimSun first, then the CJK families common on Linux desktops; fontconfig picks what exists.
QFont SongFont(int pixelSize, bool bold = false);
