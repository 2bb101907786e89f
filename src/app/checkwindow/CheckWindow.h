// The non-modal window that checks the proxies of one list and shows, copies and exports the
// results.
#pragma once

#include "GatewayPoolFile.h"
#include "ProxyChecker.h"
#include "ProxyEntry.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class CheckSession;
struct CheckSetup;
class CheckSortModel;
class CheckTableModel;
class QLabel;
class QTimer;
class QProgressBar;
class QPushButton;
class QTableView;

class CheckWindow : public QWidget
{
    Q_OBJECT

public:
    // Four times a second: as often as the eye follows a count.
    static constexpr int kProgressIntervalMs = 250;

    // tabCaption: the caption of the list's tab, shown in the title after "代理检测 - ".
    CheckWindow(ProxyProtocol protocol, const QString& tabCaption, std::string checkUrl,
                CheckLimits limits = {}, QWidget* parent = nullptr);
    ~CheckWindow() override;

    // Asked for what to check with each time a check starts (the user's settings); without it
    // every check uses what the window was made with.
    void SetSetupSource(std::function<CheckSetup()> source);

    // Shows the window in front; a list text other than the one checked last starts a new check.
    void ShowList(const QString& listText);
    // Checks the current list again from the start.
    void Restart();
    // Writes the results to path: ".csv" every column of every row, anything else one
    // scheme://ip:port line per working proxy. A failure is reported in a message box; an
    // earlier file of that name stays as it was. Returns whether the file was written.
    bool ExportTo(const QString& path);

    // The texts the copy buttons put on the clipboard, in the table's current order.
    QString WorkingHostPortText() const;
    QString WorkingProxyUrlText() const;
    // What Ctrl+C in the table copies: the selected rows as shown, cells joined by tabs.
    QString SelectedRowsText() const;

    QTableView* Table() const { return table_; }
    QProgressBar* Progress() const { return progress_; }
    // Beside the bar: entries per second and the time left while checking, the time taken after.
    QLabel* RateLabel() const { return rate_; }
    QLabel* SkippedLabel() const { return skipped_; }
    QPushButton* StopButton() const { return stopButton_; }
    QPushButton* CopyWorkingButton() const { return copyWorkingButton_; }
    QPushButton* CopyLinksButton() const { return copyLinksButton_; }
    QPushButton* ExportButton() const { return exportButton_; }
    QPushButton* SettingsButton() const { return settingsButton_; }
    QPushButton* GatewayButton() const { return gatewayButton_; }
    // The working proxies in the table's order, each with the protocol it works with, its
    // latency and what the check found (HTTPS, anonymity, country).
    std::vector<userconfig::GatewayUpstream> WorkingUpstreams() const;
    bool Checking() const;

signals:
    // 用作网关 was clicked: these working proxies are to be the gateway's.
    void useAsGatewayRequested(const std::vector<userconfig::GatewayUpstream>& working);
    // A check started (the list's first, or a 重新检测).
    void checkStarted();
    // A check ended (or was stopped) with these working proxies.
    void checkEnded(const std::vector<userconfig::GatewayUpstream>& working);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void StartCheck(const QString& listText);
    void OnResults(const std::vector<CheckResult>& results);
    void OnFinished();
    void OnStopOrRestart();
    void OnExport();
    void UpdateProgress();
    void UpdateRate();
    QByteArray CsvBytes() const;

    ProxyProtocol protocol_;
    QString listText_;
    bool started_ = false;
    std::function<CheckSetup()> setupSource_;

    CheckTableModel* model_;
    CheckSortModel* sortModel_;
    CheckSession* session_;
    QTableView* table_;
    QProgressBar* progress_;
    QLabel* rate_;
    QTimer* progressTimer_; // results show at most kProgressInterval apart
    QElapsedTimer checkClock_;
    QLabel* skipped_;
    QPushButton* stopButton_;
    QPushButton* copyWorkingButton_;
    QPushButton* copyLinksButton_;
    QPushButton* exportButton_;
    QPushButton* settingsButton_;
    QPushButton* gatewayButton_;
};
