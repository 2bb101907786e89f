// Whether the desktop has a notification area (system tray) to hide the window to.
#pragma once

#include <optional>

bool SystemTrayAvailable();

// Test seam: pretend the desktop has (true) or lacks (false) a tray; nullopt asks the desktop.
void OverrideSystemTrayAvailableForTesting(std::optional<bool> available);
