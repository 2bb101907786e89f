// Points the desktop's own proxy setting at the local gateway, and puts the user's settings back
// afterwards, also after a crash. Plain C++ and GLib, no Qt; Linux desktops only.
#pragma once

#include "ProxyBackend.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace systemproxy {

enum class DesktopFamily
{
    Gnome, // GNOME and the desktops that share its settings: Cinnamon, Budgie, Unity, MATE
    Kde,
    Other,
};

// From XDG_CURRENT_DESKTOP's value: a colon-separated list, any case ("ubuntu:GNOME").
DesktopFamily DetectDesktop(std::string_view xdgCurrentDesktop);

// The line to paste into a terminal when the desktop has no setting of its own:
// `export http_proxy=http://127.0.0.1:P https_proxy=... all_proxy=socks5h://... no_proxy=...`.
// An IPv6 host goes in brackets.
std::string TerminalProxyExports(std::string_view host, std::uint16_t port);

// Where the settings to put back are kept: $XDG_STATE_HOME/quillbox/system-proxy.state (default
// ~/.local/state), read at call time.
std::filesystem::path DefaultSaveFile();

class SystemProxy
{
public:
    // The desktop from XDG_CURRENT_DESKTOP and the save file from DefaultSaveFile(), both read
    // now.
    SystemProxy();
    SystemProxy(DesktopFamily desktop, std::string desktopName, std::filesystem::path saveFile);
    ~SystemProxy();
    SystemProxy(const SystemProxy&) = delete;
    SystemProxy& operator=(const SystemProxy&) = delete;

    // Whether this desktop has a proxy setting we can change; if not, `whyNot` says so in a
    // short line for a tooltip.
    bool Available(std::string& whyNot) const;

    // Saves what it is about to change (unless a save is already there: the first one is kept)
    // and then points the desktop at host:port. The desktop reaches loopback and the `direct`
    // entries ([gateway] direct, as DirectRules::Entries gives them) without it. On failure
    // `error` says why, and Restore takes back whatever did go in.
    [[nodiscard]] bool Apply(std::string_view host, std::uint16_t port,
                             const std::vector<std::string>& direct, std::string& error);

    // Puts back what Apply saved; a value the user changed since stays as the user set it. The
    // save file goes away afterwards. With nothing saved, does nothing and succeeds.
    [[nodiscard]] bool Restore(std::string& error);

    // For the start of the program: a save file left by a run that ended without Restore (a
    // crash, a kill) is put back the same way, with the backend named in it.
    [[nodiscard]] bool RestoreLeftover(std::string& error);

    // Whether a save file is there, i.e. the desktop points at us (the tray's tick).
    bool IsApplied() const;

    DesktopFamily Desktop() const { return desktop_; }
    const std::filesystem::path& SaveFile() const { return saveFile_; }

private:
    DesktopFamily desktop_;
    std::string desktopName_;
    std::filesystem::path saveFile_;
    // This desktop's backend, made when first needed (GNOME's loads a module); null on other
    // desktops.
    ProxyBackend* Backend() const;

    std::string backendName_;
    mutable std::unique_ptr<ProxyBackend> backend_;
};

} // namespace systemproxy
