#include "KdeProxy.h"

#include "ConfigPaths.h"

#include <AtomicFile.h>
#include <chrono>
#include <gio/gio.h>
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

std::vector<ProxyValue> KdeProxy::Wanted(std::string_view host, std::uint16_t port) const
{
    return {
        {"httpProxy", KioProxy("http", host, port)},
        {"httpsProxy", KioProxy("http", host, port)},
        {"socksProxy", KioProxy("socks", host, port)},
        // Loopback never goes through the gateway; "reversed" would turn the list into the only
        // hosts that do.
        {"NoProxyFor", "localhost,127.0.0.0/8,::1"},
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

namespace {

// Runs `context` until `done` or the deadline.
bool RunUntil(GMainContext* context, const bool& done, std::chrono::steady_clock::time_point until)
{
    while (!done) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // Not blocking: wakes up again to look at the clock.
        if (!g_main_context_iteration(context, FALSE))
            g_usleep(2000);
    }
    return true;
}

// Runs the context until done or until; a call still out by then is cancelled and given one more
// second to come back.
void AwaitOrCancel(GMainContext* context, const bool& done,
                   std::chrono::steady_clock::time_point until, GCancellable* cancellable)
{
    if (RunUntil(context, done, until))
        return;
    g_cancellable_cancel(cancellable);
    RunUntil(context, done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

struct Pending
{
    bool done = false;
    GDBusConnection* connection = nullptr;
};

// The bus's address as GDBus would find it, without its last resort of starting a bus of its own.
std::string SessionBusAddress()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

} // namespace

void SignalKioReload()
{
    const std::string address = SessionBusAddress();
    if (address.empty())
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    // On the heap: a call that has not come back by the end would still write into it.
    auto* pending = new Pending;

    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            p->done = true;
        },
        pending);
    AwaitOrCancel(context, pending->done, until, cancellable);

    if (pending->connection) {
        g_dbus_connection_emit_signal(pending->connection, nullptr, "/KIO/Scheduler",
                                      "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                      g_variant_new("(s)", ""), nullptr);
        pending->done = false;
        g_dbus_connection_flush(
            pending->connection, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
                p->done = true;
            },
            pending);
        AwaitOrCancel(context, pending->done, until, cancellable);
        g_object_unref(pending->connection);
    }
    if (pending->done)
        delete pending;
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace systemproxy
