// The network module of this build folder, for test programs that do not sit where the program
// does; a module of another version; and one that misbehaves on command.
#pragma once

#include "NetworkModuleProcess.h"

#include <gtest/gtest.h>

inline const char* const kBuiltNetworkModule = QUILLBOX_BUILT_NETWORK_MODULE;
inline const char* const kOtherVersionNetworkModule = QUILLBOX_OTHER_VERSION_NETWORK_MODULE;
// Misbehaves as the environment variable QUILLBOX_TEST_MODULE_MISBEHAVIOUR says.
inline const char* const kMisbehavingNetworkModule = QUILLBOX_MISBEHAVING_NETWORK_MODULE;

// Points the front at the built module before any test runs.
class BuiltNetworkModule : public testing::Environment
{
public:
    void SetUp() override { OverrideNetworkModulePathForTesting(kBuiltNetworkModule); }
    void TearDown() override { OverrideNetworkModulePathForTesting(std::nullopt); }
};
