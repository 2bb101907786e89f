// GNOME and its relatives: the org.gnome.system.proxy settings, through GSettings. Values are
// GVariant text with type annotations, so they come back exactly.
#pragma once

#include "ProxyBackend.h"

namespace systemproxy {

class GnomeProxy : public ProxyBackend
{
public:
    GnomeProxy();
    ~GnomeProxy() override;

    std::string_view Name() const override { return "gnome"; }
    bool Available(std::string& whyNot) const override;
    std::vector<ProxyValue> Wanted(std::string_view host, std::uint16_t port,
                                   const std::vector<std::string>& skipped) const override;
    bool Load(std::string& error) override;
    std::optional<std::string> Get(const std::string& key) const override;
    bool Set(const std::string& key, const std::string& value, std::string& error) override;
    void Unset(const std::string& key) override;
    bool Commit(std::string& error) override;

private:
    struct Schemas;
    std::unique_ptr<Schemas> schemas_;
};

} // namespace systemproxy
