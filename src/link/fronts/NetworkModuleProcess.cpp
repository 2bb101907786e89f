/*
 * Starts a child program and trades frames with it, one request at a time. requestOpen_ is set
 * from the spawn and by each Send, and cleared by an answer whose rule ends the request. It
 * decides how the process goes: killed while set, otherwise hung up on. A failed Receive kills at
 * once, so callers may simply drop the object.
 */
#include "NetworkModuleProcess.h"

#include "IdleNetworkModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QtGlobal>
#include <mutex>

namespace {

ProgramLocation& ModuleLocation()
{
    static ProgramLocation location(QUILLBOX_NETWORK_MODULE_PATH);
    return location;
}

} // namespace

std::string ProgramLocation::Path() const
{
    {
        // The override is copied out under the lock, since a test may replace it from another
        // thread.
        const std::lock_guard lock(mutex_);
        if (override_)
            return *override_;
    }
    // Qt reports an empty folder while no QCoreApplication exists; SpawnProgram then refuses the
    // empty path.
    const QString folder = QCoreApplication::applicationDirPath();
    if (folder.isEmpty())
        return {};
    return QDir::cleanPath(folder + QLatin1Char('/') + QString::fromUtf8(relativePath_))
        .toStdString();
}

void ProgramLocation::OverrideForTesting(std::optional<std::string> path)
{
    const std::lock_guard lock(mutex_);
    override_ = std::move(path);
}

std::unique_ptr<NetworkModuleProcess> NetworkModuleProcess::Spawn(std::string& error)
{
    return SpawnProgram(ModuleLocation().Path(), kNetworkProtocolVersion, error);
}

std::unique_ptr<NetworkModuleProcess>
NetworkModuleProcess::SpawnProgram(const std::string& path, std::uint32_t expectedVersion,
                                   std::string& error)
{
    // A relative path would depend on the current directory, so it is refused like an empty one.
    if (path.empty() || !QDir::isAbsolutePath(QString::fromStdString(path))) {
        error = "no program folder";
        return nullptr;
    }
    std::optional<ChildProcess> child = ChildProcess::Start(path, error);
    if (!child)
        return nullptr;
    std::unique_ptr<NetworkModuleProcess> module(
        new NetworkModuleProcess(std::move(*child), expectedVersion));
    module->requestOpen_ = true; // until the greeting is in
    return module;
}

bool NetworkModuleProcess::AwaitGreeting(const std::atomic<bool>* cancel, std::string& error)
{
    Frame hello;
    const ReceiveWait wait{std::chrono::steady_clock::now() + kGreetingTimeout, cancel};
    switch (Receive(hello, kGreetingRules, wait)) {
    case ReceiveStatus::Received:
        if (FrameReader in(hello); in.U32() == expectedVersion_ && in.complete())
            return true;
        // Receive kills on its own failures, but this frame did arrive and may have closed the
        // request, so the kill must be made here.
        Kill();
        error = "the network module is of another version";
        return false;
    case ReceiveStatus::Cancelled:
        error = "cancelled while the network module started";
        return false;
    default:
        error = "the network module did not greet";
        return false;
    }
}

std::unique_ptr<NetworkModuleProcess> NetworkModuleProcess::Start(std::string& error,
                                                                  const std::atomic<bool>* cancel)
{
    std::unique_ptr<NetworkModuleProcess> module = Spawn(error);
    if (module && module->AwaitGreeting(cancel, error))
        return module;
    qWarning("quillbox: network module not started: %s", error.c_str());
    return nullptr;
}

NetworkModuleProcess::~NetworkModuleProcess()
{
    if (requestOpen_)
        Kill();
}

bool NetworkModuleProcess::Send(const Frame& frame)
{
    // Set before the frame goes out: if sending fails, even halfway, the module counts as busy and
    // is killed, not kept for reuse.
    requestOpen_ = true;
    return SendFrame(child_.channel(), frame);
}

ReceiveStatus NetworkModuleProcess::Receive(Frame& frame, std::span<const FrameRule> rules,
                                            const ReceiveWait& wait)
{
    const ReceiveStatus status = ReceiveFrame(child_.channel(), frame, rules, wait);
    // Received means the frame fits one of rules, so RuleFor's result is used unchecked. Answers
    // that don't end the request leave it open for more.
    if (status != ReceiveStatus::Received)
        Kill();
    else if (RuleFor(frame, rules)->endsRequest)
        requestOpen_ = false;
    return status;
}

void NetworkModuleProcess::End()
{
    if (requestOpen_)
        Kill();
    // Also reached after the kill above, so that End still waits for the process to go.
    child_.HangUp();
    if (!child_.WaitEnded(ChildProcess::kEndGrace))
        Kill();
}

void OverrideNetworkModulePathForTesting(std::optional<std::string> path)
{
    // The new path goes in first: the other way round, a fetch in between could start a module
    // from the old place and have it kept.
    ModuleLocation().OverrideForTesting(std::move(path));
    IdleNetworkModule::Shared().EndNow(); // the next fetch starts the module from there
}
