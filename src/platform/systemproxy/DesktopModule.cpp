/*
 * Loads a shared module on first use and finds two entry points in it by name. Both go through
 * Lookup, which calls Module; the outcome of the single load attempt, a handle or a reason, is
 * kept for the rest of the process. Without the module, callers get a backend that changes
 * nothing, and the reload signal is dropped.
 */
#include "DesktopModule.h"

#include "KdeProxy.h"

#include <dlfcn.h>
#include <mutex>
#include <system_error>

namespace systemproxy {

namespace {

std::mutex gMutex;
std::optional<std::filesystem::path> gOverride;

// The module, loaded once and never unloaded (its objects may outlive any caller); null with
// the reason in `error` when it cannot be loaded.
void* Module(std::string& error)
{
    // Concurrent first callers wait for the one attempt. A failure is kept as well and not
    // retried, so an override set after the first lookup has no effect.
    static std::once_flag once;
    static void* handle = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        const std::filesystem::path path = DesktopModulePath();
        if (!path.empty())
            handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            // dlerror() is asked only when dlopen was tried; an empty path never gets that far and
            // takes the fixed text.
            const char* why = path.empty() ? nullptr : ::dlerror();
            failure = why ? why : "找不到程序所在的文件夹";
        }
    });
    error = failure;
    return handle;
}

template <typename Function> Function* Lookup(const char* name, std::string& error)
{
    void* module = Module(error);
    if (module == nullptr)
        return nullptr;
    void* symbol = ::dlsym(module, name);
    if (symbol == nullptr)
        error = std::string("no ") + name + " in the desktop proxy module";
    // Nothing checks the cast: Function must match the signature of the module's extern "C"
    // function.
    return reinterpret_cast<Function*>(symbol);
}

// Stands in for GNOME's backend when the module is missing: nothing is read or changed.
class UnavailableGnomeProxy : public ProxyBackend
{
public:
    explicit UnavailableGnomeProxy(std::string why)
        : why_("缺少桌面代理模块，无法设置系统代理（" + why + "）")
    {}
    std::string_view Name() const override { return "gnome"; }
    bool Available(std::string& whyNot) const override
    {
        whyNot = why_;
        return false;
    }
    std::vector<ProxyValue> Wanted(std::string_view, std::uint16_t,
                                   const std::vector<std::string>&) const override
    {
        return {};
    }
    bool Load(std::string& error) override
    {
        error = why_;
        return false;
    }
    std::optional<std::string> Get(const std::string&) const override { return std::nullopt; }
    bool Set(const std::string&, const std::string&, std::string& error) override
    {
        error = why_;
        return false;
    }
    void Unset(const std::string&) override {}
    bool Commit(std::string& error) override
    {
        error = why_;
        return false;
    }

private:
    std::string why_;
};

} // namespace

std::unique_ptr<ProxyBackend> NewGnomeProxy()
{
    std::string error;
    // The module hands over a raw pointer made with new; the unique_ptr owns it from here.
    if (auto* create = Lookup<ProxyBackend*()>("quillbox_new_gnome_proxy", error))
        return std::unique_ptr<ProxyBackend>(create());
    return std::make_unique<UnavailableGnomeProxy>(error);
}

void SignalKioReload()
{
    std::string error;
    if (auto* signal = Lookup<void()>("quillbox_signal_kio_reload", error))
        signal();
}

std::filesystem::path DesktopModulePath()
{
    const std::lock_guard lock(gMutex);
    if (gOverride)
        return *gOverride;
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For a program at /opt/q/bin/app the module path is joined to /opt/q/bin. If the link cannot
    // be read, the empty path makes Module report a failure.
    return ec ? std::filesystem::path()
              : program.parent_path() / QUILLBOX_DESKTOP_PROXY_MODULE_PATH;
}

void OverrideDesktopModuleForTesting(std::optional<std::filesystem::path> path)
{
    const std::lock_guard lock(gMutex);
    gOverride = std::move(path);
}

} // namespace systemproxy
