/*
 * Starts the network module as a child process, accepts it only once it has greeted with the
 * expected protocol version, and then passes frames over the child's channel. One flag,
 * requestOpen_, ties the methods together: Send sets it, the closing frame types seen by Receive
 * clear it, and the destructor reads it to decide whether to kill the process. The override path
 * is shared by the whole program, so it is only touched under pathMutex.
 */
#include "NetworkModuleProcess.h"

#include "IdleNetworkModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QtGlobal>
#include <mutex>

namespace {

// How long a starting module may take to greet.
constexpr int kGreetingTimeoutMs = 10000;

std::mutex pathMutex;
std::optional<std::string> overridePath;

// Relative to the program's own folder, as installed (and as laid out in the build folder): never
// the current directory or a search path.
std::string ModulePath()
{
    {
        const std::lock_guard lock(pathMutex);
        if (overridePath)
            return *overridePath;
    }
    const QString folder = QCoreApplication::applicationDirPath();
    if (folder.isEmpty())
        return {};
    return QDir::cleanPath(folder + QLatin1Char('/') + QStringLiteral(QUILLBOX_NETWORK_MODULE_PATH))
        .toStdString();
}

} // namespace

std::unique_ptr<NetworkModuleProcess> NetworkModuleProcess::Start(std::string& error)
{
    const std::string path = ModulePath();
    // A relative override is refused just like an empty path, so the current directory never
    // decides which file runs.
    const bool placed = !path.empty() && QDir::isAbsolutePath(QString::fromStdString(path));
    if (!placed)
        error = "no program folder";
    if (std::optional<ChildProcess> child =
            placed ? ChildProcess::Start(path, error) : std::nullopt) {
        std::unique_ptr<NetworkModuleProcess> module(new NetworkModuleProcess(std::move(*child)));
        // Both failed greeting checks leave this set, so destroying module on the way out kills
        // the child.
        module->requestOpen_ = true; // until the greeting is in
        Frame hello;
        if (module->Receive(hello, kGreetingTimeoutMs) != ReceiveStatus::Received ||
            hello.type != FrameType::Hello)
            error = path + " did not answer as the network module";
        else if (FrameReader in(hello); in.U32() != kNetworkProtocolVersion || !in.complete())
            error = path + " is of another version";
        else {
            module->requestOpen_ = false;
            return module;
        }
    }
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
    // Set before writing, so a frame that went out only in part still counts as open.
    requestOpen_ = true;
    return SendFrame(child_.channel(), frame);
}

ReceiveStatus NetworkModuleProcess::Receive(Frame& frame, int timeoutMs)
{
    const ReceiveStatus status = ReceiveFrame(child_.channel(), frame, timeoutMs);
    if (status == ReceiveStatus::Received) {
        // Other types, such as Result, leave the request open, as do a timeout and a closed
        // channel.
        switch (frame.type) {
        case FrameType::Text:
        case FrameType::Value:
        case FrameType::Failure:
        case FrameType::Finished:
            requestOpen_ = false;
            break;
        default:
            break;
        }
    }
    return status;
}

void OverrideNetworkModulePathForTesting(std::optional<std::string> path)
{
    {
        // The inner scope releases pathMutex before EndNow runs.
        const std::lock_guard lock(pathMutex);
        overridePath = std::move(path);
    }
    IdleNetworkModule::Shared().EndNow(); // the next fetch starts the module from there
}
