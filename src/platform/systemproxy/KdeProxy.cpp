#include "KdeProxy.h"

#include "ConfigPaths.h"

#include <AtomicFile.h>
#include <chrono>
#include <system_error>

namespace systemproxy {

namespace {

constexpr std::string_view Group = "Proxy Settings";

// "http://127.0.0.1 8080": KIO keeps the port apart from the address, after a blank.
std::string KioProxy(std::string_view scheme, std::string_view host, std::uint16_t port)
{
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string text(scheme);
    text += "://";
    text += v6 ? "[" + std::string(host) + "]" : std::string(host);
    text += ' ';
    text += std::to_string(port);
    return text;
}

} // namespace

bool KdeProxy::Available(std::string&) const
{
    return true;
}

std::filesystem::path KdeProxy::ConfigFile()
{
    return userconfig::XdgBaseFolder("XDG_CONFIG_HOME", ".config") / "kioslaverc";
}

std::vector<ProxyValue> KdeProxy::Wanted(std::string_view host, std::uint16_t port,
                                         const std::vector<std::string>& skipped) const
{
    std::string noProxy;
    for (const std::string& entry : skipped)
        noProxy += (noProxy.empty() ? "" : ",") + entry;
    return {
        {"httpProxy", KioProxy("http", host, port)},
        {"httpsProxy", KioProxy("http", host, port)},
        {"socksProxy", KioProxy("socks", host, port)},
        // "Reversed" would turn the list into the only hosts that go through the gateway.
        {"NoProxyFor", noProxy},
        {"ReversedException", "false"},
        {"ProxyType", "1"}, // manual
    };
}

bool KdeProxy::Load(std::string& error)
{
    path_ = ConfigFile();
    loaded_.clear();
    if (userconfig::ReadWholeFile(path_, loaded_, error) == userconfig::ReadOutcome::Failed)
        return false;
    document_ = userconfig::IniDocument::FromBytes(loaded_);
    // As KDE writes its files, so a later save by KDE does not reflow our lines.
    document_.SetNewKeySeparator("=");
    return true;
}

std::optional<std::string> KdeProxy::Get(const std::string& key) const
{
    return document_.Value(Group, key);
}

bool KdeProxy::Set(const std::string& key, const std::string& value, std::string&)
{
    document_.SetValue(Group, key, value);
    return true;
}

void KdeProxy::Unset(const std::string& key)
{
    document_.RemoveKey(Group, key);
    // KDE drops a group with no keys itself; one we made for our keys goes with them.
    document_.RemoveGroupIfEmpty(Group);
}

bool KdeProxy::Commit(std::string& error)
{
    const std::string bytes = document_.ToBytes();
    if (bytes != loaded_) {
        if (bytes.empty()) {
            // Nothing left but what we had added: the file was not there before.
            std::error_code removeError;
            std::filesystem::remove(path_, removeError);
            if (removeError) {
                error = "无法删除 " + path_.string() + "：" + removeError.message();
                return false;
            }
        } else if (!userconfig::WriteFileAtomically(path_, bytes, error)) {
            return false;
        }
        loaded_ = bytes;
    }
    SignalKioReload();
    return true;
}

} // namespace systemproxy
