// GIO, and the libraries it brings (GObject, libmount, libselinux ...), are needed only once the
// desktop's proxy setting is read or changed: the parts that use it are a module of their own,
// quillbox-desktop-proxy.so beside the network module in lib/quillbox/, loaded the first time
// they are asked for. The program's start maps none of it.
#pragma once

#include "ProxyBackend.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace systemproxy {

// GNOME's GSettings backend from the module; when the module cannot be loaded, a backend that
// says why in Available and fails every change.
std::unique_ptr<ProxyBackend> NewGnomeProxy();

// Where the module is: beside the running program's lib/quillbox/ folder, unless a test named
// another file (the tests' programs are not where the product's program is).
std::filesystem::path DesktopModulePath();
void OverrideDesktopModuleForTesting(std::optional<std::filesystem::path> path);

} // namespace systemproxy
