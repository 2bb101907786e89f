// Opens an address with the desktop's default action (the browser, for a web address).
#pragma once

#include <QString>

// Hands the address to the desktop's URL handler (xdg-open on Linux, never a shell command line).
// Whether a browser opens is the desktop's business: nothing is reported back.
void OpenWithDefaultAction(const QString& address);
