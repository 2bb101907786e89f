// The gateway as the program drives it: the real quillbox-gateway started by the controller, real
// proxy servers as upstreams, a scripted target, the tray entries on Qt's offscreen platform and
// the desktop's proxy settings in GSettings' keyfile backend.
#include "GatewayController.h"

#include "ConfigPaths.h"
#include "DesktopModule.h"
#include "GatewayLink.h"
#include "GatewayTrayMenu.h"
#include "JudgeServer.h"
#include "NetworkModuleProcess.h"
#include "ProxyServers.h"
#include "ReservedPort.h"
#include "ScriptedHttpServer.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using userconfig::GatewayUpstream;

namespace {

// One plain request through the gateway as an HTTP proxy; the whole answer (the gateway closes
// after one request), or "" when nothing came within 10 s.
std::string FetchThrough(std::uint16_t gatewayPort, const std::string& url)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(gatewayPort);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, std::size_t(got));
    }
    ::close(fd);
    return answer;
}

bool PortListens(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool listens = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listens;
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

std::string ProxySettings()
{
    return RunCommand("gsettings list-recursively org.gnome.system.proxy | sort");
}

GatewayUpstream Upstream(ProxyProtocol protocol, std::uint16_t port, long latency,
                         Anonymity anonymity = Anonymity::Elite, std::string country = "US",
                         userconfig::UpstreamHttps https = userconfig::UpstreamHttps::NotAsked)
{
    GatewayUpstream upstream;
    upstream.protocol = protocol;
    upstream.entry.host = "127.0.0.1";
    upstream.entry.port = port;
    upstream.latencyMs = latency;
    upstream.anonymity = anonymity;
    upstream.countryCode = std::move(country);
    upstream.https = https;
    return upstream;
}

const char kPage[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 21\r\nConnection: close\r\n\r\n<article>ok</article>";

class GatewayControllerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OverrideGatewayPathForTesting(QUILLBOX_BUILT_GATEWAY);
        OverrideNetworkModulePathForTesting(QUILLBOX_BUILT_NETWORK_MODULE);
        systemproxy::OverrideDesktopModuleForTesting(QUILLBOX_BUILT_DESKTOP_PROXY_MODULE);
        std::filesystem::remove(userconfig::GatewayPoolPath());
        gatewayPort = reservedPort.port();
        WriteSettings("");
        WriteSources({});
    }
    void TearDown() override
    {
        OverrideGatewayPathForTesting(std::nullopt);
        OverrideNetworkModulePathForTesting(std::nullopt);
    }

    // The targets here are on loopback, which goes direct by default: unless a test says what
    // goes direct, nothing does, so that requests go through the pool.
    void WriteSettings(const std::string& check, const std::string& gateway = {})
    {
        std::filesystem::create_directories(userconfig::ConfigFolder());
        std::ofstream(userconfig::SettingsPath())
            << check << "\n[gateway]\nport = " << gatewayPort << "\n"
            << (gateway.find("direct") == std::string::npos ? "direct =\n" : "") << gateway;
    }
    // The list sources the pool refills from: none unless a test names some, since the
    // program's defaults name public lists and a test never leaves loopback.
    static void WriteSources(const std::vector<std::string>& lines)
    {
        std::filesystem::create_directories(userconfig::ConfigFolder());
        std::ofstream file(userconfig::SourcesPath());
        file << "# list sources of this test\n";
        for (const std::string& line : lines)
            file << line << "\n";
    }
    static bool WaitRunning(GatewayController& gateway)
    {
        return QTest::qWaitFor([&] { return gateway.Running(); }, 10000);
    }

    ReservedPort reservedPort; // the gateway binds the port itself
    std::uint16_t gatewayPort = 0;
};

} // namespace

// 用作网关: the working proxies go into the pool (saved), the gateway listens on loopback and
// carries requests through them; turned off, it is gone.
TEST_F(GatewayControllerTest, UseStartsTheGatewayThroughTheWorkingProxies)
{
    std::string whyNot;
    auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_TRUE(tinyproxy) << whyNot;
    ScriptedHttpServer target;
    target.Enqueue(kPage);

    GatewayController gateway;
    gateway.Use({Upstream(ProxyProtocol::Http, tinyproxy->port(), 40)});
    ASSERT_TRUE(WaitRunning(gateway));
    EXPECT_EQ(gateway.Port(), gatewayPort);
    EXPECT_TRUE(gateway.Addresses().startsWith(QStringLiteral("127.0.0.1:%1").arg(gatewayPort)))
        << gateway.Addresses().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gateway.UpstreamsInUse() == 1; }, 5000));

    const std::string answer = FetchThrough(gatewayPort, target.Url("/page"));
    EXPECT_NE(answer.find("<article>ok</article>"), std::string::npos) << answer;

    std::vector<GatewayUpstream> saved;
    std::string error;
    ASSERT_TRUE(userconfig::LoadGatewayPool(userconfig::GatewayPoolPath(), saved, error));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].entry.port, tinyproxy->port());

    gateway.TurnOff();
    EXPECT_EQ(gateway.CurrentState(), GatewayController::State::Off);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !PortListens(gatewayPort); }, 3000));
}

// What goes direct reaches the gateway from quillbox.conf: by default the loopback does, never
// through the pool, and the tray counts it; an edit of the file takes effect in the running
// gateway without a restart.
TEST_F(GatewayControllerTest, TheDirectRoutesReachTheGatewayAndFollowTheFile)
{
    ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    WriteSettings("", "# direct left at its default\n");
    std::string whyNot;
    // tinyproxy's log names every request it carries.
    auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot, "LogLevel Info\n");
    ASSERT_TRUE(tinyproxy) << whyNot;
    ScriptedHttpServer target;
    // Enough for the requests that still go direct before the gateway has the new routes.
    for (int i = 0; i < 200; ++i)
        target.Enqueue(kPage);
    QWidget window;
    QSystemTrayIcon tray;
    QMenu menu;
    GatewayController gateway;
    GatewayTrayMenu trayMenu(&window, &tray, &menu, &gateway);
    gateway.Use({Upstream(ProxyProtocol::Http, tinyproxy->port(), 40)});
    ASSERT_TRUE(WaitRunning(gateway));

    const std::string direct = FetchThrough(gatewayPort, target.Url("/direct"));
    EXPECT_NE(direct.find("<article>ok</article>"), std::string::npos) << direct;
    EXPECT_EQ(tinyproxy->Log().find("/direct"), std::string::npos) << tinyproxy->Log();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gateway.DirectConnections() == 1; }, 5000));
    EXPECT_TRUE(tray.toolTip().contains(QStringLiteral("直连 1"))) << tray.toolTip().toStdString();

    // Nothing direct any more: once the gateway has the new routes (requests asked before that
    // still went direct), every request goes through the pool.
    WriteSettings("", "direct =\n");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            FetchThrough(gatewayPort, target.Url("/pooled"));
            return tinyproxy->Log().find("/pooled") != std::string::npos;
        },
        5000))
        << tinyproxy->Log();
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/after" + std::to_string(i);
        FetchThrough(gatewayPort, target.Url(path));
        EXPECT_NE(tinyproxy->Log().find(path), std::string::npos) << path;
    }
    gateway.TurnOff();
}

// The pool reaches the gateway with each upstream's HTTPS state: a CONNECT skips the fastest
// upstream, whose HTTPS check failed, for one whose HTTPS works.
TEST_F(GatewayControllerTest, TheGatewayHearsWhichUpstreamsCarryHttps)
{
    std::string whyNot;
    auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_TRUE(tinyproxy) << whyNot;
    ScriptedHttpServer noHttps; // counts every connection it gets
    ScriptedHttpServer target;
    target.Enqueue(kPage);

    GatewayController gateway;
    gateway.Use({Upstream(ProxyProtocol::Http, noHttps.port(), 5, Anonymity::Elite, "US",
                          userconfig::UpstreamHttps::NotSupported),
                 Upstream(ProxyProtocol::Http, tinyproxy->port(), 400, Anonymity::Elite, "US",
                          userconfig::UpstreamHttps::Supported)});
    ASSERT_TRUE(WaitRunning(gateway));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gateway.UpstreamsInUse() == 2; }, 5000));
    const std::string answer =
        RunCommand("curl -sS --noproxy '' --max-time 10 --proxytunnel -x http://127.0.0.1:" +
                   std::to_string(gatewayPort) + " '" + target.Url("/page") + "'");
    EXPECT_EQ(answer, "<article>ok</article>");
    EXPECT_EQ(noHttps.ConnectionCount(), 0u);
    gateway.TurnOff();
}

// 用作网关 with proxies of every kind: those the settings take join, the rest are counted by
// reason in what the user is told; the tray's tooltip counts the pool by anonymity. A later
// check that finds a proxy of the pool transparent takes it out.
TEST_F(GatewayControllerTest, UseSaysHowManyJoinedAndWhyTheOthersDidNot)
{
    ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    WriteSettings("", "countries = !CN\n");
    QWidget window;
    QSystemTrayIcon tray; // not shown: the message comes in a box over the window
    QMenu menu;
    GatewayController gateway;
    GatewayTrayMenu trayMenu(&window, &tray, &menu, &gateway);
    QSignalSpy used(&gateway, &GatewayController::used);

    const GatewayUpstream elite = Upstream(ProxyProtocol::Socks5, 1001, 40);
    const GatewayUpstream httpOnly = Upstream(ProxyProtocol::Http, 1002, 60, Anonymity::Anonymous,
                                              "JP", userconfig::UpstreamHttps::NotSupported);
    gateway.Use({elite, httpOnly, Upstream(ProxyProtocol::Http, 1003, 10, Anonymity::Transparent),
                 Upstream(ProxyProtocol::Http, 1004, 20, Anonymity::Unknown),
                 Upstream(ProxyProtocol::Socks5, 1005, 30, Anonymity::Elite, "CN")});
    ASSERT_EQ(used.count(), 1);
    const QString message =
        QStringLiteral("2 个加入网关（其中 1 个不支持 HTTPS，只用于 http:// 网页）；1 个透明代理、"
                       "1 个匿名未知（判定页不可达）、1 个不在所选国家未加入。");
    EXPECT_EQ(used.at(0).at(0).toString(), message);
    EXPECT_TRUE(used.at(0).at(1).toBool());
    const auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->text(), message);
    ASSERT_EQ(gateway.Pool().Upstreams().size(), 2u);
    EXPECT_EQ(gateway.Pool().Upstreams()[0].entry.port, 1001);

    ASSERT_TRUE(WaitRunning(gateway));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gateway.UpstreamsInUse() == 2; }, 5000));
    EXPECT_TRUE(tray.toolTip().contains(
        QStringLiteral("网关 127.0.0.1:%1 · 上游 2 个（高匿 1、普匿 1）").arg(gatewayPort)))
        << tray.toolTip().toStdString();

    GatewayUpstream nowTransparent = elite;
    nowTransparent.anonymity = Anonymity::Transparent;
    gateway.Use({nowTransparent});
    ASSERT_EQ(used.count(), 2);
    EXPECT_EQ(used.at(1).at(0).toString(),
              QStringLiteral("没有代理加入网关：1 个透明代理。"
                             "可在“检测设置”里更改网关对匿名和国家的要求。"));
    EXPECT_FALSE(used.at(1).at(1).toBool());
    ASSERT_EQ(gateway.Pool().Upstreams().size(), 1u);
    EXPECT_EQ(gateway.Pool().Upstreams()[0].entry.port, 1002);
    gateway.TurnOff();
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

// A port in use: the user is told which, and nothing runs.
TEST_F(GatewayControllerTest, APortInUseIsNamedAndNothingStarts)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(gatewayPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    GatewayController gateway;
    QSignalSpy failed(&gateway, &GatewayController::failed);
    gateway.TurnOn();
    ASSERT_TRUE(failed.wait(10000));
    EXPECT_TRUE(failed.at(0).at(0).toString().contains(QString::number(gatewayPort)))
        << failed.at(0).at(0).toString().toStdString();
    EXPECT_EQ(gateway.CurrentState(), GatewayController::State::Off);
    ::close(holder);
}

// A restart does not start empty, nor with proxies that died meanwhile: the saved pool is read
// and checked again in the background.
TEST_F(GatewayControllerTest, TheSavedPoolIsCheckedAgainAtTheNextStart)
{
    std::string whyNot;
    auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_TRUE(tinyproxy) << whyNot;
    ScriptedHttpServer checkTarget;
    for (int i = 0; i < 4; ++i)
        checkTarget.Enqueue(kPage);
    // The check here has no judge: any anonymity keeps the proxy that still works.
    WriteSettings("[check]\nurl = " + checkTarget.Url("/check") +
                      "\nexpect = <article>\nconnect_timeout = 2\ntimeout = 3\n",
                  "anonymity = any\n");
    const RefusingPort dead;
    std::string error;
    ASSERT_TRUE(userconfig::SaveGatewayPool(userconfig::GatewayPoolPath(),
                                            {Upstream(ProxyProtocol::Http, tinyproxy->port(), 900),
                                             Upstream(ProxyProtocol::Socks5, dead.port(), 10)},
                                            error));

    GatewayController gateway;
    ASSERT_EQ(gateway.Pool().Upstreams().size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gateway.Pool().Upstreams().size() == 1; }, 15000));
    EXPECT_EQ(gateway.Pool().Upstreams()[0].entry.port, tinyproxy->port());
    EXPECT_LT(gateway.Pool().Upstreams()[0].latencyMs, 900);
    std::vector<GatewayUpstream> saved;
    ASSERT_TRUE(userconfig::LoadGatewayPool(userconfig::GatewayPoolPath(), saved, error));
    EXPECT_EQ(saved.size(), 1u);
}

// With no window open: the gateway on with an empty pool fetches the list sources, checks what
// they list and fills its pool by itself; the tray says what it is doing all along.
TEST_F(GatewayControllerTest, AnEmptyPoolRefillsItselfFromTheSources)
{
    std::string whyNot;
    auto tinyproxy = ProxyServer::Start(ProxyServerKind::Tinyproxy, whyNot);
    ASSERT_TRUE(tinyproxy) << whyNot;
    JudgeServer check; // answers every request, as the check address must for the probes too
    ASSERT_TRUE(check.Listening());
    const RefusingPort dead;
    const std::filesystem::path list = userconfig::ConfigFolder() / "proxies.txt";
    std::ofstream(list) << "127.0.0.1:" << dead.port() << "\n127.0.0.1:" << tinyproxy->port()
                        << "\n";
    WriteSources({"http " + list.string()});
    WriteSettings("[check]\nurl = " + check.Url() +
                      "\nexpect = origin\nhttps = false\njudge = false\nconnect_timeout = 2\n"
                      "timeout = 3\n",
                  "anonymity = any\nkeep = 1\n");

    QWidget window;
    window.setWindowTitle(QStringLiteral("青鸾盒"));
    QSystemTrayIcon tray;
    QMenu menu;
    GatewayController gateway;
    QSignalSpy emptied(&gateway, &GatewayController::poolEmptied);
    GatewayTrayMenu trayMenu(&window, &tray, &menu, &gateway);
    EXPECT_FALSE(trayMenu.RefillItem()->isEnabled());
    gateway.TurnOn();
    ASSERT_TRUE(WaitRunning(gateway));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gateway.Refilling(); }, 5000));
    EXPECT_TRUE(tray.toolTip().contains(
        QStringLiteral("网关 127.0.0.1:%1 · 上游为空，正在补充…").arg(gatewayPort)))
        << tray.toolTip().toStdString();
    EXPECT_FALSE(trayMenu.RefillItem()->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return gateway.UpstreamsInUse() == 1 && !gateway.Refilling(); }, 20000));
    ASSERT_EQ(gateway.Pool().Upstreams().size(), 1u);
    EXPECT_EQ(gateway.Pool().Upstreams()[0].entry.port, tinyproxy->port());
    EXPECT_NE(FetchThrough(gatewayPort, check.Url()).find("origin"), std::string::npos);
    EXPECT_EQ(emptied.count(), 1);
    // Full at keep = 1: the next refill is the refresh, half an hour on.
    const QString next = gateway.NextRefill().toString(QStringLiteral("HH:mm"));
    EXPECT_TRUE(
        tray.toolTip().contains(QStringLiteral("上游 1 个（未知 1），下次补充 %1").arg(next)))
        << tray.toolTip().toStdString();
    EXPECT_TRUE(trayMenu.RefillItem()->isEnabled());
    std::vector<GatewayUpstream> saved;
    std::string error;
    ASSERT_TRUE(userconfig::LoadGatewayPool(userconfig::GatewayPoolPath(), saved, error));
    EXPECT_EQ(saved.size(), 1u);
    gateway.TurnOff();
}

// The tray on a GNOME-family desktop: 系统代理 only while the gateway runs; on, the desktop
// points at the gateway; the gateway turned off puts every value back.
TEST_F(GatewayControllerTest, TheTraysSystemProxyFollowsTheGateway)
{
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    RunCommand("gsettings set org.gnome.system.proxy mode auto");
    RunCommand("gsettings set org.gnome.system.proxy.http port 3128");
    const std::string before = ProxySettings();
    ASSERT_NE(before.find("org.gnome.system.proxy mode 'auto'"), std::string::npos) << before;

    QWidget window;
    window.setWindowTitle(QStringLiteral("青鸾盒"));
    QSystemTrayIcon tray;
    QMenu menu;
    GatewayController gateway;
    auto* trayMenu = new GatewayTrayMenu(&window, &tray, &menu, &gateway);
    EXPECT_FALSE(trayMenu->SystemProxyItem()->isEnabled());
    EXPECT_FALSE(trayMenu->CopyTerminalItem()->isVisible());

    trayMenu->GatewayItem()->trigger();
    ASSERT_TRUE(WaitRunning(gateway));
    EXPECT_TRUE(trayMenu->GatewayItem()->isChecked());
    EXPECT_TRUE(
        tray.toolTip().contains(QStringLiteral("网关 127.0.0.1:%1 · 上游为空").arg(gatewayPort)))
        << tray.toolTip().toStdString();
    ASSERT_TRUE(trayMenu->SystemProxyItem()->isEnabled());
    trayMenu->SystemProxyItem()->trigger();
    EXPECT_TRUE(trayMenu->SystemProxyItem()->isChecked());
    const std::string applied = ProxySettings();
    EXPECT_NE(applied.find("org.gnome.system.proxy mode 'manual'"), std::string::npos) << applied;
    EXPECT_NE(applied.find("org.gnome.system.proxy.socks port " + std::to_string(gatewayPort)),
              std::string::npos)
        << applied;

    trayMenu->GatewayItem()->trigger(); // off: the desktop's settings go back with it
    EXPECT_FALSE(trayMenu->SystemProxyItem()->isChecked());
    EXPECT_FALSE(trayMenu->SystemProxyItem()->isEnabled());
    EXPECT_EQ(ProxySettings(), before);
    delete trayMenu;
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

// Elsewhere 系统代理 stays greyed out and says why; a shell can be pointed at the gateway instead.
TEST_F(GatewayControllerTest, OtherDesktopsGetTheTerminalSettings)
{
    ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    QWidget window;
    QSystemTrayIcon tray;
    QMenu menu;
    GatewayController gateway;
    GatewayTrayMenu trayMenu(&window, &tray, &menu, &gateway);
    EXPECT_FALSE(trayMenu.SystemProxyItem()->isEnabled());
    EXPECT_FALSE(trayMenu.SystemProxyItem()->toolTip().isEmpty());
    EXPECT_TRUE(trayMenu.CopyTerminalItem()->isVisible());
    EXPECT_FALSE(trayMenu.CopyTerminalItem()->isEnabled());

    gateway.TurnOn();
    ASSERT_TRUE(WaitRunning(gateway));
    EXPECT_FALSE(trayMenu.SystemProxyItem()->isEnabled());
    ASSERT_TRUE(trayMenu.CopyTerminalItem()->isEnabled());
    trayMenu.CopyTerminalItem()->trigger();
    const QString text = QApplication::clipboard()->text();
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("export http_proxy=http://127.0.0.1:%1 ").arg(gatewayPort)))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("all_proxy=socks5h://127.0.0.1:%1").arg(gatewayPort)));
    ::unsetenv("XDG_CURRENT_DESKTOP");
}
