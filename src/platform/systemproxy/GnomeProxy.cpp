/*
 * Reads and writes the desktop's proxy settings through GSettings, with every value passed as
 * GVariant text, so that what Get returns can be handed back to Set. Load fills the map of
 * settings objects that Get, Set and Unset search; before it, Get gives nullopt, Set fails and
 * Unset does nothing. Commit then waits for the writes to go out.
 */
#include "GnomeProxy.h"

#include <gio/gio.h>
#include <map>

namespace systemproxy {

namespace {

constexpr const char* ProxySchema = "org.gnome.system.proxy";

// A key is "schema key", e.g. "org.gnome.system.proxy.http port".
bool SplitKey(const std::string& key, std::string& schema, std::string& name)
{
    // Splits at the first blank: "org.gnome.system.proxy.http port" gives the schema
    // "org.gnome.system.proxy.http" and the name "port". A key without a blank, without a name, or
    // with a schema that lacks the proxy prefix is refused.
    const std::size_t blank = key.find(' ');
    if (blank == std::string::npos)
        return false;
    schema = key.substr(0, blank);
    name = key.substr(blank + 1);
    return schema.starts_with(ProxySchema) && !name.empty();
}

// Takes `value` (floating or not) and gives it back as text.
std::string Print(GVariant* value)
{
    // Sinks a floating reference or adopts the caller's, so the unref below releases exactly one.
    // The caller must not use the value afterwards unless it holds another reference.
    g_variant_take_ref(value);
    // TRUE adds the type where the text alone would be ambiguous: an empty string list prints as
    // "@as []", not "[]".
    gchar* text = g_variant_print(value, TRUE);
    std::string printed(text);
    g_free(text);
    g_variant_unref(value);
    return printed;
}

// The caller must unref the result, which is null when the schema is not installed.
GSettingsSchema* LookUp(const char* id)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

} // namespace

struct GnomeProxy::Schemas
{
    std::map<std::string, GSettings*> settings;
    ~Schemas()
    {
        for (auto& [id, object] : settings)
            g_object_unref(object);
    }
};

GnomeProxy::GnomeProxy() : schemas_(std::make_unique<Schemas>()) {}
// Defined here because deleting Schemas through the unique_ptr needs the complete type.
GnomeProxy::~GnomeProxy() = default;

bool GnomeProxy::Available(std::string& whyNot) const
{
    for (const char* id : {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                           "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
        GSettingsSchema* schema = LookUp(id);
        if (!schema) {
            whyNot = "没有安装 GNOME 的代理设置（gsettings-desktop-schemas），无法设置系统代理";
            return false;
        }
        g_settings_schema_unref(schema);
    }
    return true;
}

std::vector<ProxyValue> GnomeProxy::Wanted(std::string_view host, std::uint16_t port,
                                           const std::vector<std::string>& skipped) const
{
    const std::string hostText(host);
    auto hostValue = [&] {
        return Print(g_variant_new_string(hostText.c_str()));
    };
    const std::string portValue = Print(g_variant_new_int32(port));
    // These pointers borrow from skipped; g_variant_new_strv copies the strings, and the explicit
    // length means no null terminator is needed.
    std::vector<const char*> ignored;
    for (const std::string& entry : skipped)
        ignored.push_back(entry.c_str());
    const std::string ignoredValue =
        Print(g_variant_new_strv(ignored.data(), static_cast<gssize>(ignored.size())));
    // The mode last, once the addresses are in place.
    return {
        {"org.gnome.system.proxy.http host", hostValue()},
        {"org.gnome.system.proxy.http port", portValue},
        {"org.gnome.system.proxy.https host", hostValue()},
        {"org.gnome.system.proxy.https port", portValue},
        {"org.gnome.system.proxy.socks host", hostValue()},
        {"org.gnome.system.proxy.socks port", portValue},
        {"org.gnome.system.proxy ignore-hosts", ignoredValue},
        {"org.gnome.system.proxy mode", Print(g_variant_new_string("manual"))},
    };
}

bool GnomeProxy::Load(std::string& error)
{
    std::string whyNot;
    // This check must come first: g_settings_new aborts the program when a schema is not
    // installed.
    if (!Available(whyNot)) {
        error = whyNot;
        return false;
    }
    // The objects follow later changes themselves (while a main loop runs), so they are made once.
    for (const char* id : {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                           "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
        // A repeated Load keeps the existing object; overwriting the pointer would lose its
        // reference.
        if (!schemas_->settings.contains(id))
            schemas_->settings[id] = g_settings_new(id);
    }
    return true;
}

std::optional<std::string> GnomeProxy::Get(const std::string& key) const
{
    std::string schema;
    std::string name;
    if (!SplitKey(key, schema, name))
        return std::nullopt;
    const auto found = schemas_->settings.find(schema);
    if (found == schemas_->settings.end())
        return std::nullopt;
    GSettingsSchema* info = nullptr;
    g_object_get(found->second, "settings-schema", &info, nullptr);
    // GSettings treats an unknown key as a programming error and aborts, so the schema is asked
    // before the value is read.
    const bool known = info && g_settings_schema_has_key(info, name.c_str());
    if (info)
        g_settings_schema_unref(info);
    if (!known)
        return std::nullopt;
    // Null means the user has set no value and the default applies. Callers can thus tell an unset
    // key from one explicitly set to its default.
    GVariant* value = g_settings_get_user_value(found->second, name.c_str());
    if (!value)
        return std::nullopt;
    return Print(value);
}

bool GnomeProxy::Set(const std::string& key, const std::string& value, std::string& error)
{
    std::string schema;
    std::string name;
    // SplitKey fills schema before find reads it; a malformed key and a schema that was not loaded
    // both end up as end().
    const auto found =
        SplitKey(key, schema, name) ? schemas_->settings.find(schema) : schemas_->settings.end();
    if (found == schemas_->settings.end()) {
        error = "未知的代理设置项：" + key;
        return false;
    }
    GSettingsSchema* info = nullptr;
    g_object_get(found->second, "settings-schema", &info, nullptr);
    if (!info || !g_settings_schema_has_key(info, name.c_str())) {
        if (info)
            g_settings_schema_unref(info);
        error = "未知的代理设置项：" + key;
        return false;
    }
    // The key description holds its own reference, so the schema can be released before the type
    // and range are used.
    GSettingsSchemaKey* keyInfo = g_settings_schema_get_key(info, name.c_str());
    g_settings_schema_unref(info);
    GError* parseError = nullptr;
    // Parsing against the key's type means text needs its quotes: 'manual' with them is a string,
    // while the bare word is a parse error.
    GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(keyInfo), value.c_str(),
                                       nullptr, nullptr, &parseError);
    bool ok = false;
    if (!parsed) {
        error = "代理设置项 " + key + " 的值无法读取：" + parseError->message;
        g_error_free(parseError);
    } else if (!g_settings_schema_key_range_check(keyInfo, parsed)) {
        error = "代理设置项 " + key + " 的值超出范围：" + value;
    } else if (!g_settings_set_value(found->second, name.c_str(), parsed)) {
        error = "代理设置项 " + key + " 不可更改（可能被管理员锁定）";
    } else {
        ok = true;
    }
    // A parsed value is not floating, so g_settings_set_value takes its own reference and ours is
    // released on success and failure alike.
    if (parsed)
        g_variant_unref(parsed);
    g_settings_schema_key_unref(keyInfo);
    return ok;
}

void GnomeProxy::Unset(const std::string& key)
{
    std::string schema;
    std::string name;
    if (!SplitKey(key, schema, name))
        return;
    const auto found = schemas_->settings.find(schema);
    // Removes the user's value, so the key falls back to its default.
    if (found != schemas_->settings.end())
        g_settings_reset(found->second, name.c_str());
}

bool GnomeProxy::Commit(std::string&)
{
    // Written out before we return, so a kill right after still leaves it on disk.
    g_settings_sync();
    // g_settings_sync returns nothing, so no write failure can be reported from here.
    return true;
}

} // namespace systemproxy
