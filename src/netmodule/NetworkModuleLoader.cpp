#include "NetworkModuleLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QString>
#include <QtGlobal>
#include <mutex>

namespace {

std::mutex mutex;
const NetworkModuleTable* loaded = nullptr;
std::optional<std::string> overridePath;

// Relative to the program's own folder, as installed (and as laid out in the build folder): never
// the current directory or a search path.
QString ModulePath()
{
    if (overridePath)
        return QString::fromStdString(*overridePath);
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(QUILLBOX_NETWORK_MODULE_PATH));
}

const NetworkModuleTable* Load()
{
    const QString path = ModulePath();
    if (QDir::isRelativePath(path)) {
        qWarning("quillbox: network module not loaded: no program folder");
        return nullptr;
    }
    // Never unloaded: its threads and libcurl's global state live as long as the program.
    QLibrary library(path);
    const auto entry =
        reinterpret_cast<NetworkModuleEntry>(library.resolve(QUILLBOX_NETWORK_ENTRY));
    if (entry == nullptr) {
        qWarning("quillbox: network module not loaded: %s", qPrintable(library.errorString()));
        library.unload(); // when a library without the entry point was loaded
        return nullptr;
    }
    const NetworkModuleTable* table = entry(kNetworkModuleAbiVersion);
    if (table == nullptr || table->abiVersion != kNetworkModuleAbiVersion ||
        table->size < sizeof(NetworkModuleTable)) {
        library.unload(); // nothing of it is in use
        qWarning("quillbox: network module not loaded: %s is of another version", qPrintable(path));
        return nullptr;
    }
    return table;
}

} // namespace

const NetworkModuleTable* NetworkModule()
{
    const std::lock_guard lock(mutex);
    if (loaded == nullptr)
        loaded = Load();
    return loaded;
}

void OverrideNetworkModulePathForTesting(std::optional<std::string> path)
{
    const std::lock_guard lock(mutex);
    overridePath = std::move(path);
    loaded = nullptr;
}
