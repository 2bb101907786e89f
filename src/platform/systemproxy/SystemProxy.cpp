#include "SystemProxy.h"

#include "ConfigPaths.h"
#include "DesktopModule.h"
#include "KdeProxy.h"
#include "ProxyEntry.h"
#include "SaveFile.h"

#include <AtomicFile.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>

namespace systemproxy {

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Single quotes when the shell would otherwise read something into it ([::1] is a pattern).
std::string ShellWord(const std::string& word)
{
    const bool plain = std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("_-.,:/=%@+").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Loopback never goes through the gateway: the gateway itself is there.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.0/8", "::1"};

// What the desktop reaches without the gateway: loopback always, then what the gateway would
// reach directly anyway, so it needs no trip through it. Each once.
std::vector<std::string> SkippedHosts(const std::vector<std::string>& direct)
{
    std::vector<std::string> skipped(kLoopbackHosts.begin(), kLoopbackHosts.end());
    for (const std::string& entry : direct) {
        if (!entry.empty() && std::find(skipped.begin(), skipped.end(), entry) == skipped.end())
            skipped.push_back(entry);
    }
    return skipped;
}

} // namespace

DesktopFamily DetectDesktop(std::string_view xdgCurrentDesktop)
{
    bool kde = false;
    while (!xdgCurrentDesktop.empty()) {
        const std::size_t colon = xdgCurrentDesktop.find(':');
        const std::string name = Lower(xdgCurrentDesktop.substr(0, colon));
        xdgCurrentDesktop.remove_prefix(colon == std::string_view::npos ? xdgCurrentDesktop.size()
                                                                        : colon + 1);
        if (name == "gnome" || name == "cinnamon" || name == "x-cinnamon" || name == "budgie" ||
            name == "budgie-desktop" || name == "unity" || name == "mate")
            return DesktopFamily::Gnome;
        if (name == "kde")
            kde = true;
    }
    return kde ? DesktopFamily::Kde : DesktopFamily::Other;
}

std::string TerminalProxyExports(std::string_view host, std::uint16_t port)
{
    std::string address;
    AppendHostPort(address, host, port);
    // Without no_proxy a local address would go out through the gateway's upstream proxies.
    std::string noProxy;
    for (const std::string_view loopback : kLoopbackHosts)
        noProxy += (noProxy.empty() ? "" : ",") + std::string(loopback);
    return "export http_proxy=" + ShellWord("http://" + address) +
           " https_proxy=" + ShellWord("http://" + address) +
           " all_proxy=" + ShellWord("socks5h://" + address) + " no_proxy=" + noProxy;
}

std::filesystem::path DefaultSaveFile()
{
    return userconfig::StateFolder() / "system-proxy.state";
}

std::unique_ptr<ProxyBackend> MakeBackend(std::string_view name)
{
    if (name == "gnome")
        return NewGnomeProxy();
    if (name == "kde")
        return std::make_unique<KdeProxy>();
    return nullptr;
}

namespace {

const char* BackendName(DesktopFamily desktop)
{
    switch (desktop) {
    case DesktopFamily::Gnome:
        return "gnome";
    case DesktopFamily::Kde:
        return "kde";
    case DesktopFamily::Other:
        break;
    }
    return "";
}

std::string CurrentDesktopVariable()
{
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    return value ? value : "";
}

} // namespace

SystemProxy::SystemProxy()
    : SystemProxy(DetectDesktop(CurrentDesktopVariable()), CurrentDesktopVariable(),
                  DefaultSaveFile())
{}

SystemProxy::SystemProxy(DesktopFamily desktop, std::string desktopName,
                         std::filesystem::path saveFile)
    : desktop_(desktop), desktopName_(std::move(desktopName)), saveFile_(std::move(saveFile)),
      backendName_(BackendName(desktop))
{}

SystemProxy::~SystemProxy() = default;

ProxyBackend* SystemProxy::Backend() const
{
    if (!backend_ && !backendName_.empty())
        backend_ = MakeBackend(backendName_);
    return backend_.get();
}

bool SystemProxy::Available(std::string& whyNot) const
{
    if (!Backend()) {
        whyNot = desktopName_.empty() ? "未能识别此桌面，没有可设置的系统代理"
                                      : "此桌面（" + desktopName_ + "）没有可设置的系统代理";
        return false;
    }
    return Backend()->Available(whyNot);
}

bool SystemProxy::IsApplied() const
{
    std::error_code ec;
    return std::filesystem::exists(saveFile_, ec);
}

bool SystemProxy::Apply(std::string_view host, std::uint16_t port,
                        const std::vector<std::string>& direct, std::string& error)
{
    if (!Available(error))
        return false;
    ProxyBackend* backend = Backend();

    SavedSettings earlier;
    switch (LoadSaved(saveFile_, earlier, error)) {
    case LoadOutcome::Failed:
        return false;
    case LoadOutcome::Missing:
        earlier = {};
        break;
    case LoadOutcome::Loaded:
        // Left by another desktop's session: that one's settings go back first.
        if (earlier.backend != backend->Name()) {
            if (!Restore(error))
                return false;
            earlier = {};
        }
        break;
    }

    if (!backend->Load(error))
        return false;
    SavedSettings saved;
    saved.backend = backend->Name();
    for (ProxyValue& wanted : backend->Wanted(host, port, SkippedHosts(direct))) {
        std::optional<std::string> now = backend->Get(wanted.key);
        // Applied already: what was there before us is in the earlier save, unless the user has
        // set the key since.
        if (const SavedValue* old = earlier.Find(wanted.key); old && now == old->ours)
            now = old->before;
        saved.values.push_back({std::move(wanted.key), std::move(now), std::move(wanted.value)});
    }
    // Saved before anything changes, so a crash in between still has it.
    if (!userconfig::WriteFileAtomically(saveFile_, FormatSaved(saved), error))
        return false;
    // What did go in is written out all the same; Restore takes it back.
    bool allSet = true;
    for (const SavedValue& value : saved.values) {
        if (allSet && !backend->Set(value.key, value.ours, error))
            allSet = false;
    }
    std::string commitError;
    if (!backend->Commit(commitError)) {
        error = commitError;
        return false;
    }
    return allSet;
}

bool SystemProxy::Restore(std::string& error)
{
    SavedSettings saved;
    switch (LoadSaved(saveFile_, saved, error)) {
    case LoadOutcome::Missing:
        return true;
    case LoadOutcome::Failed:
        return false;
    case LoadOutcome::Loaded:
        break;
    }
    std::unique_ptr<ProxyBackend> other;
    ProxyBackend* backend = Backend();
    if (!backend || backend->Name() != saved.backend) {
        other = MakeBackend(saved.backend);
        backend = other.get();
    }
    if (!backend) {
        error = "系统代理的备份文件来自未知的桌面：" + saved.backend;
        return false;
    }
    if (!backend->Load(error))
        return false;
    // In the reverse order, so the mode goes off before the addresses change. A value that
    // cannot go back (locked since, or not readable) would fail the same way next time: the
    // others go back, and the save goes all the same.
    bool allBack = true;
    for (auto value = saved.values.rbegin(); value != saved.values.rend(); ++value) {
        // The user has changed it since: that stays.
        if (backend->Get(value->key) != value->ours)
            continue;
        std::string valueError;
        if (!value->before) {
            backend->Unset(value->key);
        } else if (!backend->Set(value->key, *value->before, valueError)) {
            if (allBack)
                error = valueError;
            allBack = false;
        }
    }
    // Kept when the store could not be written: a later try may succeed.
    if (!backend->Commit(error))
        return false;
    std::error_code removeError;
    std::filesystem::remove(saveFile_, removeError);
    if (removeError) {
        error = "无法删除 " + saveFile_.string() + "：" + removeError.message();
        return false;
    }
    return allBack;
}

bool SystemProxy::RestoreLeftover(std::string& error)
{
    // The save file names its backend, whatever this session's desktop is.
    return Restore(error);
}

} // namespace systemproxy
