// What the desktop proxy module offers the program: the parts that need GIO, behind two plain
// functions that DesktopModule.cpp looks up by name.
#include "DesktopModule.h"
#include "GnomeProxy.h"
#include "KioReload.h"

extern "C" {

__attribute__((visibility("default"))) systemproxy::ProxyBackend* quillbox_new_gnome_proxy()
{
    return new systemproxy::GnomeProxy;
}

__attribute__((visibility("default"))) void quillbox_signal_kio_reload()
{
    systemproxy::EmitKioReload();
}

} // extern "C"
