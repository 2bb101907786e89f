#include "GatewayController.h"

#include "CheckSession.h"
#include "CheckWindows.h"
#include "ConfigPaths.h"
#include "GatewayLink.h"
#include "OwnCountryFile.h"
#include "PoolRecheck.h"
#include "SettingsFile.h"

#include <QFileSystemWatcher>
#include <QPointer>
#include <QtGlobal>
#include <algorithm>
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

userconfig::Settings SettingsFromFile()
{
    std::string error;
    userconfig::Settings settings = userconfig::CurrentSettings(error);
    if (!error.empty())
        qWarning("quillbox: %s", error.c_str());
    return settings;
}

userconfig::GatewaySettings GatewaySettingsFromFile()
{
    return SettingsFromFile().gateway;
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

// How the gateway probes its pool: the check's own address and text, [gateway] health_seconds
// and give_up_minutes.
GatewayHealth HealthOf(const userconfig::GatewaySettings& settings)
{
    const CheckSetup setup = CheckSetupFromSettingsFile();
    GatewayHealth health;
    health.checkUrl = setup.checkUrl;
    health.expect = setup.options.expect;
    health.probeInterval = std::chrono::seconds(settings.healthSeconds);
    health.giveUp = std::chrono::minutes(settings.giveUpMinutes);
    return health;
}

} // namespace

GatewayController::GatewayController(QObject* parent)
    : QObject(parent), pool_(LoadSavedPool()), recheck_(new PoolRecheck(this)),
      refill_(new PoolRefill(this))
{
    connect(recheck_, &PoolRecheck::finished, this, &GatewayController::OnRechecked);
    connect(refill_, &PoolRefill::found, this, &GatewayController::OnRefillFound);
    connect(refill_, &PoolRefill::finished, this, &GatewayController::OnRefillFinished);
    refillTimer_.setSingleShot(true);
    connect(&refillTimer_, &QTimer::timeout, this, [this] { Refill(false); });
    // A restart does not start with proxies that died meanwhile; the check waits until the
    // window is up, so that it costs the start nothing (a module process, its thread).
    if (!pool_.Empty())
        QTimer::singleShot(kStartRecheckDelay, this, &GatewayController::RecheckNow);
    // One save tells several times (the temporary file, the rename, the file itself), and the
    // state folder also changes with every check's history: the files are read once for them all.
    directRefresh_.setSingleShot(true);
    directRefresh_.setInterval(kDirectRefreshDelay);
    connect(&directRefresh_, &QTimer::timeout, this, &GatewayController::RefreshDirectRoutes);
}

void GatewayController::WatchDirectSources()
{
    // quillbox.conf and own-country.txt are replaced by a rename when we save them, and so are
    // they by many editors: their folders tell. Others write the file in place: the file tells,
    // until a rename replaces it (then it is watched again here). What is not there yet is
    // watched once it is.
    if (!settingsWatcher_) {
        settingsWatcher_ = new QFileSystemWatcher(this);
        const auto refreshSoon = [this] {
            directRefresh_.start();
        };
        connect(settingsWatcher_, &QFileSystemWatcher::directoryChanged, this, refreshSoon);
        connect(settingsWatcher_, &QFileSystemWatcher::fileChanged, this, refreshSoon);
    }
    const auto watch = [this](const std::filesystem::path& path, const QStringList& watched) {
        const QString name = QString::fromStdString(path.string());
        std::error_code ec;
        if (!watched.contains(name) && std::filesystem::exists(path, ec))
            settingsWatcher_->addPath(name);
    };
    for (const auto& folder : {userconfig::ConfigFolder(), userconfig::StateFolder()})
        watch(folder, settingsWatcher_->directories());
    for (const auto& file : {userconfig::SettingsPath(), userconfig::OwnCountryPath()})
        watch(file, settingsWatcher_->files());
}

GatewayController::~GatewayController()
{
    link_.reset();
}

void GatewayController::SetState(State state)
{
    state_ = state;
    if (state != State::Running) {
        refillTimer_.stop();
        nextRefill_ = QDateTime();
        refill_->Stop();
        refillWaiting_ = false;
        resting_.clear();
    }
    emit stateChanged();
}

void GatewayController::TurnOn()
{
    if (state_ != State::Off)
        return;
    const userconfig::GatewaySettings settings = GatewaySettingsFromFile();
    port_ = quint16(settings.port);
    keep_ = std::size_t(settings.keep);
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
        post([report = std::move(report)](GatewayController& c) { c.OnReport(report); });
    };
    callbacks.lost = [post] {
        post([](GatewayController& c) { c.OnLost(); });
    };
    link_ = std::make_unique<GatewayLink>(port_, settings.strategy, std::move(callbacks));
    // Handed over before the first pool: no client meets the pool without the direct routes.
    WatchDirectSources();
    sentDirect_ = DirectRoutesOf(settings);
    link_->SetDirect(sentDirect_);
    sentHealth_ = HealthOf(settings);
    link_->SetHealth(sentHealth_);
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
    const userconfig::GatewaySettings settings = GatewaySettingsFromFile();
    keep_ = std::size_t(settings.keep);
    GatewayDirectRoutes routes = DirectRoutesOf(settings);
    if (routes != sentDirect_) {
        sentDirect_ = routes;
        link_->SetDirect(std::move(routes));
    }
    // The probes follow quillbox.conf as the routes do.
    GatewayHealth health = HealthOf(settings);
    if (health != sentHealth_) {
        sentHealth_ = health;
        link_->SetHealth(std::move(health));
    }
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
    ScheduleRefill(std::chrono::minutes(GatewaySettingsFromFile().refreshMinutes));
}

void GatewayController::OnFailed(const QString& why)
{
    TurnOff();
    emit failed(why);
}

void GatewayController::OnReport(const GatewayReport& report)
{
    // The gateway has dropped them already: only the saved pool follows.
    if (!report.left.empty() && pool_.Leave(report.left))
        SavePool();
    reportedPoolSize_ = report.poolSize;
    reportedDirect_ = report.directConnections;
    resting_ = report.resting;
    const std::size_t inService = InService();
    const bool empty = inService == 0;
    const bool tell = empty && !emptyTold_ && !emptyExplained_ && state_ == State::Running;
    emptyTold_ = empty;
    emptyExplained_ = false;
    // Below half of keep, the pool is refilled; empty, at once.
    if (state_ == State::Running && !refill_->Running() && inService * 2 < keep_)
        Refill(false);
    emit stateChanged();
    if (tell)
        emit poolEmptied();
}

std::vector<GatewayUpstream> GatewayController::InServiceUpstreams() const
{
    std::vector<GatewayUpstream> serving;
    for (const GatewayUpstream& upstream : pool_.Upstreams())
        if (std::none_of(resting_.begin(), resting_.end(),
                         [&](const GatewayUpstream& r) { return r.SameAddress(upstream); }))
            serving.push_back(upstream);
    return serving;
}

std::size_t GatewayController::PoolInService() const
{
    return InServiceUpstreams().size();
}

std::size_t GatewayController::InService() const
{
    return std::min(reportedPoolSize_ - std::min(reportedPoolSize_, resting_.size()),
                    PoolInService());
}

void GatewayController::RefillNow()
{
    Refill(true);
}

void GatewayController::SetUserCheckRunning(bool running)
{
    userCheckRunning_ = running;
    if (running && refill_->Running()) {
        // It gives way, and starts again once the user's check is done.
        refill_->Stop();
        refillWaiting_ = true;
    } else if (!running && refillWaiting_) {
        refillWaiting_ = false;
        Refill(false);
    }
}

void GatewayController::Refill(bool forced)
{
    if (state_ != State::Running || refill_->Running())
        return;
    if (userCheckRunning_) {
        refillWaiting_ = true;
        return;
    }
    const userconfig::Settings all = SettingsFromFile();
    const userconfig::GatewaySettings& settings = all.gateway;
    const std::size_t keep = std::size_t(settings.keep);
    const std::size_t inService = PoolInService();
    std::size_t wanted = inService < keep ? keep - inService : 0;
    if (forced)
        wanted = std::max<std::size_t>(wanted, 1);
    if (wanted == 0) {
        ScheduleRefill(std::chrono::minutes(settings.refreshMinutes));
        return;
    }
    PoolRefill::Request request;
    request.wanted = wanted;
    request.inPool = pool_.Upstreams();
    request.anonymity = settings.anonymity;
    request.countries = settings.countries;
    request.parallel = std::size_t(std::min(settings.refillParallel, all.check.parallel));
    refillTimer_.stop();
    nextRefill_ = QDateTime();
    refill_->Start(std::move(request));
    emit stateChanged();
}

void GatewayController::OnRefillFound(const std::vector<GatewayUpstream>& fitting)
{
    if (pool_.Join(fitting))
        PoolChanged();
    emptyTold_ = false;
}

void GatewayController::OnRefillFinished(const RefillOutcome& outcome)
{
    if (outcome.stopped) {
        // Given way to the user's check, or the gateway stopped: the next start says when.
        emit stateChanged();
        return;
    }
    const userconfig::GatewaySettings settings = GatewaySettingsFromFile();
    const std::chrono::milliseconds refresh = std::chrono::minutes(settings.refreshMinutes);
    // Still short: the sources are asked again soon, not only at the next refresh.
    std::chrono::milliseconds next = refresh;
    const std::size_t inService = PoolInService();
    if (inService == 0)
        next = std::min<std::chrono::milliseconds>(refresh, kEmptyRefillRetry);
    else if (inService * 2 < std::size_t(settings.keep))
        next = std::min<std::chrono::milliseconds>(refresh, kRefillRetry);
    ScheduleRefill(next);
    emit stateChanged();
}

void GatewayController::ScheduleRefill(std::chrono::milliseconds delay)
{
    if (state_ != State::Running)
        return;
    refillTimer_.start(delay);
    nextRefill_ = QDateTime::currentDateTime().addMSecs(delay.count());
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
