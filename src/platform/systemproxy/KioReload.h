// KDE's reload signal as the desktop proxy module sends it (GIO); the program reaches it through
// SignalKioReload (KdeProxy.h), which loads the module first.
#pragma once

namespace systemproxy {

// Tells KIO on the session bus to read its proxy settings again. Without a bus, or when it does
// not answer within a second, it gives up quietly.
void EmitKioReload();

} // namespace systemproxy
