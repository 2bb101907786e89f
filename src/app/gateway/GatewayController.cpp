#include "GatewayController.h"

#include "ConfigPaths.h"
#include "GatewayLink.h"
#include "OwnCountryFile.h"
#include "PoolRecheck.h"
#include "SettingsFile.h"

#include <QPointer>
#include <QtGlobal>
#include <filesystem>

using userconfig::GatewayUpstream;

namespace {

std::vector<GatewayUpstream> LoadSavedPool()
{
    std::vector<GatewayUpstream> upstreams;
    std::string error;
    if (!userconfig::LoadGatewayPool(userconfig::GatewayPoolPath(), upstreams, error))
        qWarning("quillbox: gateway pool not read: %s", error.c_str());
    return upstreams;
}

userconfig::GatewaySettings GatewaySettingsFromFile()
{
    std::string error;
    const userconfig::Settings settings = userconfig::CurrentSettings(error);
    if (!error.empty())
        qWarning("quillbox: %s", error.c_str());
    return settings.gateway;
}

GatewayDirectRoutes DirectRoutesOf(const userconfig::GatewaySettings& settings)
{
    GatewayDirectRoutes routes;
    routes.entries = settings.direct.Text();
    const std::string own = settings.directCountries.own
                                ? userconfig::LoadOwnCountry(userconfig::OwnCountryPath())
                                : std::string();
    routes.countries = userconfig::DirectCountryCodes(settings.directCountries, own);
    return routes;
}

} // namespace

GatewayController::GatewayController(QObject* parent)
    : QObject(parent), pool_(LoadSavedPool()), recheck_(new PoolRecheck(this))
{
    connect(recheck_, &PoolRecheck::finished, this, &GatewayController::OnRechecked);
    recheckTimer_.setInterval(kRecheckInterval);
    connect(&recheckTimer_, &QTimer::timeout, this, &GatewayController::RecheckNow);
    // A restart does not start with proxies that died meanwhile; the check waits until the
    // window is up, so that it costs the start nothing (a module process, its thread).
    if (!pool_.Empty())
        QTimer::singleShot(kStartRecheckDelay, this, &GatewayController::RecheckNow);
    // One save tells several times (the temporary file, the rename, the file itself), and the
    // state folder also changes with every check's history: the files are read once for them all.
    directRefresh_.setSingleShot(true);
    directRefresh_.setInterval(kDirectRefreshDelay);
    connect(&directRefresh_, &QTimer::timeout, this, &GatewayController::RefreshDirectRoutes);
    const auto refreshSoon = [this] {
        directRefresh_.start();
    };
    connect(&settingsWatcher_, &QFileSystemWatcher::directoryChanged, this, refreshSoon);
    connect(&settingsWatcher_, &QFileSystemWatcher::fileChanged, this, refreshSoon);
}

void GatewayController::WatchDirectSources()
{
    // quillbox.conf and own-country.txt are replaced by a rename when we save them, and so are
    // they by many editors: their folders tell. Others write the file in place: the file tells,
    // until a rename replaces it (then it is watched again here). What is not there yet is
    // watched once it is.
    const auto watch = [this](const std::filesystem::path& path, const QStringList& watched) {
        const QString name = QString::fromStdString(path.string());
        std::error_code ec;
        if (!watched.contains(name) && std::filesystem::exists(path, ec))
            settingsWatcher_.addPath(name);
    };
    for (const auto& folder : {userconfig::ConfigFolder(), userconfig::StateFolder()})
        watch(folder, settingsWatcher_.directories());
    for (const auto& file : {userconfig::SettingsPath(), userconfig::OwnCountryPath()})
        watch(file, settingsWatcher_.files());
}

GatewayController::~GatewayController()
{
    link_.reset();
}

void GatewayController::SetState(State state)
{
    state_ = state;
    if (state == State::Running)
        recheckTimer_.start();
    else
        recheckTimer_.stop();
    emit stateChanged();
}

void GatewayController::TurnOn()
{
    if (state_ != State::Off)
        return;
    const userconfig::GatewaySettings settings = GatewaySettingsFromFile();
    port_ = quint16(settings.port);
    addresses_.clear();
    // The link calls back on its own thread; the calls come here queued, and are dropped once
    // this object has gone.
    QPointer<GatewayController> self(this);
    auto post = [self](auto call) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, call = std::move(call)] {
                if (self)
                    call(*self);
            },
            Qt::QueuedConnection);
    };
    GatewayLinkCallbacks callbacks;
    callbacks.listening = [post](std::string addresses) {
        post([addresses = QString::fromStdString(addresses)](GatewayController& c) {
            c.OnListening(addresses);
        });
    };
    callbacks.failed = [post](std::string why) {
        post([why = QString::fromStdString(why)](GatewayController& c) { c.OnFailed(why); });
    };
    callbacks.reported = [post](GatewayReport report) {
        post([report = std::move(report)](GatewayController& c) {
            c.OnReport(report.poolSize, report.left, report.directConnections);
        });
    };
    callbacks.lost = [post] {
        post([](GatewayController& c) { c.OnLost(); });
    };
    link_ = std::make_unique<GatewayLink>(port_, settings.strategy, std::move(callbacks));
    // Handed over before the first pool: no client meets the pool without the direct routes.
    WatchDirectSources();
    sentDirect_ = DirectRoutesOf(settings);
    link_->SetDirect(sentDirect_);
    reportedDirect_ = 0;
    SetState(State::Starting);
}

void GatewayController::TurnOff()
{
    if (state_ == State::Off)
        return;
    link_.reset();
    addresses_.clear();
    SetState(State::Off);
}

userconfig::GatewaySelection GatewayController::Select(const std::vector<GatewayUpstream>& checked,
                                                       const std::vector<GatewayUpstream>& working)
{
    const userconfig::GatewaySettings settings = GatewaySettingsFromFile();
    userconfig::GatewaySelection selection =
        userconfig::SelectGatewayUpstreams(working, settings.anonymity, settings.countries);
    // Those the check found working but the settings leave out go, should they be in the pool.
    if (pool_.Rechecked(checked, selection.joined))
        PoolChanged();
    return selection;
}

void GatewayController::Use(const std::vector<GatewayUpstream>& working)
{
    const userconfig::GatewaySelection selection = Select(working, working);
    // The message says why the pool is empty: no second one when the gateway reports it so.
    emptyExplained_ = pool_.Empty();
    emit used(QString::fromStdString(userconfig::GatewaySelectionText(selection)),
              !selection.joined.empty());
    TurnOn();
}

void GatewayController::CheckFound(const std::vector<GatewayUpstream>& working)
{
    if (state_ != State::Off)
        Select(working, working);
    // The check may have found the user's own country anew (its file's folder tells as well).
    RefreshDirectRoutes();
}

void GatewayController::RefreshDirectRoutes()
{
    if (!link_)
        return;
    WatchDirectSources();
    GatewayDirectRoutes routes = DirectRoutesOf(GatewaySettingsFromFile());
    if (routes == sentDirect_)
        return;
    sentDirect_ = routes;
    link_->SetDirect(std::move(routes));
}

void GatewayController::RecheckNow()
{
    recheck_->Start(pool_.Upstreams());
}

void GatewayController::SavePool() const
{
    std::string error;
    if (!userconfig::SaveGatewayPool(userconfig::GatewayPoolPath(), pool_.Upstreams(), error))
        qWarning("quillbox: gateway pool not saved: %s", error.c_str());
}

void GatewayController::PoolChanged()
{
    SavePool();
    if (link_)
        link_->SetPool(pool_.Upstreams());
}

void GatewayController::OnListening(const QString& addresses)
{
    addresses_ = addresses;
    emptyTold_ = false;
    link_->SetPool(pool_.Upstreams());
    reportedPoolSize_ = 0; // until the gateway says how many of the pool it took
    SetState(State::Running);
}

void GatewayController::OnFailed(const QString& why)
{
    TurnOff();
    emit failed(why);
}

void GatewayController::OnReport(std::size_t poolSize, const std::vector<GatewayUpstream>& left,
                                 std::uint64_t directConnections)
{
    // The gateway has dropped them already: only the saved pool follows.
    if (!left.empty() && pool_.Leave(left))
        SavePool();
    reportedPoolSize_ = poolSize;
    reportedDirect_ = directConnections;
    const bool tell = poolSize == 0 && !emptyTold_ && !emptyExplained_ && state_ == State::Running;
    emptyTold_ = poolSize == 0;
    emptyExplained_ = false;
    emit stateChanged();
    if (tell)
        emit poolEmptied();
}

void GatewayController::OnLost()
{
    OnFailed(QStringLiteral("网关程序意外结束"));
}

void GatewayController::OnRechecked(const std::vector<GatewayUpstream>& checked,
                                    const std::vector<GatewayUpstream>& working)
{
    Select(checked, working);
}
