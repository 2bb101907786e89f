// The network module of this build folder, for test programs that do not sit where the program
// does; and a module of another version.
#pragma once

#include "NetworkModuleProcess.h"

#include <gtest/gtest.h>

inline const char* const kBuiltNetworkModule = QUILLBOX_BUILT_NETWORK_MODULE;
inline const char* const kOtherVersionNetworkModule = QUILLBOX_OTHER_VERSION_NETWORK_MODULE;

// Points the front at the built module before any test runs.
class BuiltNetworkModule : public testing::Environment
{
public:
    void SetUp() override { OverrideNetworkModulePathForTesting(kBuiltNetworkModule); }
    void TearDown() override { OverrideNetworkModulePathForTesting(std::nullopt); }
};
