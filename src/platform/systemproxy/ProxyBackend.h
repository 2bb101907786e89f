// One desktop's proxy setting as a handful of keys with text values. SystemProxy does the saving
// and comparing; a backend only reads and writes its store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace systemproxy {

struct ProxyValue
{
    std::string key;
    std::string value;
};

class ProxyBackend
{
public:
    virtual ~ProxyBackend() = default;

    // Its name in the save file: "gnome", "kde".
    virtual std::string_view Name() const = 0;
    virtual bool Available(std::string& whyNot) const = 0;

    // The keys to set so that the desktop uses host:port, and reaches the hosts and ranges of
    // `skipped` (in that order) without it; in the order to set them.
    virtual std::vector<ProxyValue> Wanted(std::string_view host, std::uint16_t port,
                                           const std::vector<std::string>& skipped) const = 0;

    // Reads the store as it is now; Get, Set and Unset then work on that.
    [[nodiscard]] virtual bool Load(std::string& error) = 0;
    // Nothing when the user has not set the key (a default, or a key absent from the file).
    virtual std::optional<std::string> Get(const std::string& key) const = 0;
    [[nodiscard]] virtual bool Set(const std::string& key, const std::string& value,
                                   std::string& error) = 0;
    virtual void Unset(const std::string& key) = 0;
    // Writes what Set and Unset changed and tells the desktop.
    [[nodiscard]] virtual bool Commit(std::string& error) = 0;
};

// "gnome" or "kde"; null for any other name.
std::unique_ptr<ProxyBackend> MakeBackend(std::string_view name);

} // namespace systemproxy
