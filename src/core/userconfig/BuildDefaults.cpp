// Apart from the rest, so that a test can build it against other build settings.
#include "SettingsFile.h"

#include <QuillboxSettings.h>

namespace userconfig {

BuildDefaults BuiltInDefaults()
{
    return {settings::CheckUrlGiven, settings::CheckExpectGiven};
}

} // namespace userconfig
