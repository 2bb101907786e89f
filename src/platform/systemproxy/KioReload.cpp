// KDE's signal to read the proxy settings again, on the session bus through GDBus. Built into the
// desktop proxy module with GIO.
#include "KioReload.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <string>
#include <system_error>

namespace systemproxy {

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

void EmitKioReload()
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
