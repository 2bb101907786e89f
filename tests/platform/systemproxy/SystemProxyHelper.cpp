// The program's side in the system proxy tests, one step per run, so each step sees the settings
// fresh (GSettings keeps a per-process view): `available`, `apply HOST PORT [DIRECT]`, `restore`,
// `restore-leftover`, and `apply-and-wait HOST PORT [DIRECT]`, which waits to be killed. DIRECT is
// the text of [gateway] direct, read as the tray reads it. SAVE_FILE in the environment puts the
// save file elsewhere.
#include "DesktopModule.h"
#include "DirectRules.h"
#include "SystemProxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string command = argv[1];
    systemproxy::OverrideDesktopModuleForTesting(QUILLBOX_BUILT_DESKTOP_PROXY_MODULE);
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* saveFile = std::getenv("SAVE_FILE");
    systemproxy::SystemProxy proxy(systemproxy::DetectDesktop(desktop ? desktop : ""),
                                   desktop ? desktop : "",
                                   saveFile ? saveFile : systemproxy::DefaultSaveFile());
    std::string error;
    bool ok = false;
    if (command == "available") {
        ok = proxy.Available(error);
    } else if ((command == "apply" || command == "apply-and-wait") && (argc == 4 || argc == 5)) {
        const routing::DirectRules direct = routing::DirectRules::Parse(argc == 5 ? argv[4] : "");
        ok = proxy.Apply(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), direct.Entries(),
                         error);
        if (ok && command == "apply-and-wait") {
            std::printf("applied\n");
            std::fflush(stdout);
            // The test kills it long before this; the limit keeps a lost one from lingering.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 3;
        }
    } else if (command == "restore") {
        ok = proxy.Restore(error);
    } else if (command == "restore-leftover") {
        ok = proxy.RestoreLeftover(error);
    } else {
        return 2;
    }
    std::printf("%s", error.c_str());
    return ok ? 0 : 1;
}
