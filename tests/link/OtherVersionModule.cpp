// A network module of another version: it greets with the next version and waits for the hang-up.
// The front must refuse it and go on as without a module.
#include "ChildProcess.h"
#include "NetworkProtocol.h"

int main()
{
    SendFrame(kChildChannelFd,
              FrameWriter(FrameType::Hello).U32(kNetworkProtocolVersion + 1).Take());
    Frame ignored;
    while (ReceiveFrame(kChildChannelFd, ignored, kRequestRules) == ReceiveStatus::Received) {
    }
}
