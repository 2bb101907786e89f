/*
 * Answers from the override when one is set, otherwise from Qt, which is queried either way.
 */
#include "SystemTray.h"

#include <QSystemTrayIcon>

namespace {
std::optional<bool> trayOverride;
}

bool SystemTrayAvailable()
{
    return trayOverride.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void OverrideSystemTrayAvailableForTesting(std::optional<bool> available)
{
    trayOverride = available;
}
