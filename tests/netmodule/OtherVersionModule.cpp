// A network module of another version: the front must refuse it and go on as without a module.
#include "NetworkModuleAbi.h"

namespace {

NetworkModuleTable OtherVersion()
{
    NetworkModuleTable table{};
    table.abiVersion = kNetworkModuleAbiVersion + 1;
    table.size = sizeof(NetworkModuleTable);
    return table;
}

const NetworkModuleTable kTable = OtherVersion();

} // namespace

extern "C" QUILLBOX_NETWORK_EXPORT const NetworkModuleTable* quillbox_network_module(unsigned)
{
    return &kTable;
}
