// KDE Plasma: [Proxy Settings] in $XDG_CONFIG_HOME/kioslaverc, edited in place, then the signal
// that makes KIO read it again.
#pragma once

#include "ProxyBackend.h"

#include <IniDocument.h>
#include <filesystem>

namespace systemproxy {

class KdeProxy : public ProxyBackend
{
public:
    std::string_view Name() const override { return "kde"; }
    bool Available(std::string& whyNot) const override;
    std::vector<ProxyValue> Wanted(std::string_view host, std::uint16_t port,
                                   const std::vector<std::string>& skipped) const override;
    bool Load(std::string& error) override;
    std::optional<std::string> Get(const std::string& key) const override;
    bool Set(const std::string& key, const std::string& value, std::string& error) override;
    void Unset(const std::string& key) override;
    bool Commit(std::string& error) override;

    // $XDG_CONFIG_HOME/kioslaverc, default ~/.config/kioslaverc, read at call time.
    static std::filesystem::path ConfigFile();

private:
    std::filesystem::path path_;
    std::string loaded_; // the bytes as read, to leave an unchanged file alone
    userconfig::IniDocument document_;
};

// Tells KIO on the session bus to read its proxy settings again. Without a bus, or when it does
// not answer within a second, it gives up quietly.
void SignalKioReload();

} // namespace systemproxy
