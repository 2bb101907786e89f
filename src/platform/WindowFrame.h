// Asks the window manager for a title bar that shows the caption and nothing else.
#pragma once

class QWidget;

// Qt's window flags remove the title-bar buttons, but on X11 window managers still draw a window
// menu icon unless the Motif hints say which decorations the window wants. This states them: a
// border and a title, no menu, no buttons; the window can be moved, not resized or closed from
// its frame. Elsewhere the window flags alone do the job and this does nothing.
void RequestCaptionOnlyTitleBar(QWidget* window);
