/*
 * Runs one proxy list through a CheckSession and shows the results in a sortable table with
 * progress, copy, export and gateway buttons. StartCheck reads the list into the table model and
 * Restart hands the model's rows to the session. Results come back in batches through OnResults,
 * and OnFinished closes the round. What leaves the window, by clipboard, file or signal, is read
 * through the sort model, so it follows the order on screen. The model holds the data and counts;
 * the labels and the bar are redrawn from it, at most every kProgressIntervalMs while results
 * stream in.
 */
#include "CheckWindow.h"

#include "Application.h"
#include "CheckColumns.h"
#include "CheckExport.h"
#include "CheckSession.h"
#include "CheckSettingsDialog.h"
#include "CheckSortModel.h"
#include "CheckTableModel.h"
#include "Fonts.h"
#include "ReadProxyList.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Functions, not global strings: a global QString is built by a static initialiser at every start
// of the program, long before (if ever) a check is exported.
QString TextFilter()
{
    return QStringLiteral("文本文件，每行一个 scheme://ip:port (*.txt)");
}

// OnExport compares the dialog's chosen filter with this exact text, so the dialog and the
// comparison must both take it from here.
QString CsvFilter()
{
    return QStringLiteral("CSV 表格，全部列 (*.csv)");
}

bool IsCsvPath(const QString& path)
{
    // suffix() is what follows the last dot: "a.b.CSV" counts as CSV, a name without a dot does
    // not.
    return QFileInfo(path).suffix().compare(QStringLiteral("csv"), Qt::CaseInsensitive) == 0;
}

} // namespace

// Qt::Window makes this a top-level window even when it has a parent. The models, session, timer
// and widgets are children of the window, which is why the destructor has nothing to delete.
CheckWindow::CheckWindow(ProxyProtocol protocol, const QString& tabCaption, std::string checkUrl,
                         CheckLimits limits, QWidget* parent)
    : QWidget(parent, Qt::Window), protocol_(protocol), model_(new CheckTableModel(this)),
      sortModel_(new CheckSortModel(this)),
      session_(new CheckSession(std::move(checkUrl), limits, this)), table_(new QTableView(this)),
      progress_(new QProgressBar(this)), rate_(new QLabel(this)), progressTimer_(new QTimer(this)),
      skipped_(new QLabel(this)), stopButton_(new QPushButton(QStringLiteral("停止(&S)"), this)),
      copyWorkingButton_(new QPushButton(QStringLiteral("复制可用(&C)"), this)),
      copyLinksButton_(new QPushButton(QStringLiteral("复制链接(&L)"), this)),
      exportButton_(new QPushButton(QStringLiteral("导出(&E)…"), this)),
      settingsButton_(new QPushButton(QStringLiteral("设置(&T)…"), this)),
      gatewayButton_(new QPushButton(QStringLiteral("用作网关(&G)"), this))
{
    setObjectName(QStringLiteral("CheckWindow"));
    setWindowTitle(QStringLiteral("代理检测 - ") + tabCaption);
    // Set before the row height is computed below, since the table inherits this font and its
    // metrics decide the height.
    setFont(SongFont(14));
    // Wide enough for every fixed column and some of the location between them.
    resize(980, 520);

    sortModel_->setSourceModel(model_);
    table_->setObjectName(QStringLiteral("ResultTable"));
    table_->setModel(sortModel_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    // Fixed row heights and column widths: nothing is measured per row, whatever the row count.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    // The location takes the room left, so that the latency column stays in sight.
    const int widths[] = {140, 60, 120, 0, 170, 170, 60, 80};
    // widths needs one entry for each of kCheckColumns, in the same order; a column added there
    // but not here would be read past the end of the array.
    for (int column = 0; column < int(kCheckColumns.size()); ++column)
        table_->setColumnWidth(column, widths[column]);
    table_->horizontalHeader()->setSectionResizeMode(int(CheckColumn::Location),
                                                     QHeaderView::Stretch);
    // List order until the user picks a column.
    table_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // Turning sorting on sorts at once by the header's current indicator, so the indicator has to
    // be cleared to -1 first.
    table_->setSortingEnabled(true);

    progress_->setObjectName(QStringLiteral("CheckProgress"));
    progress_->setTextVisible(true);
    rate_->setObjectName(QStringLiteral("RateLabel"));
    rate_->setTextFormat(Qt::PlainText);
    // Single shot: OnResults arms it for each refresh, so no timer ticks while nothing arrives.
    progressTimer_->setSingleShot(true);
    progressTimer_->setInterval(kProgressIntervalMs);
    connect(progressTimer_, &QTimer::timeout, this, [this] { UpdateProgress(); });
    skipped_->setObjectName(QStringLiteral("SkippedLabel"));
    skipped_->setTextFormat(Qt::PlainText);
    skipped_->hide();
    stopButton_->setObjectName(QStringLiteral("StopButton"));
    copyWorkingButton_->setObjectName(QStringLiteral("CopyWorkingButton"));
    copyLinksButton_->setObjectName(QStringLiteral("CopyLinksButton"));
    exportButton_->setObjectName(QStringLiteral("ExportButton"));
    settingsButton_->setObjectName(QStringLiteral("SettingsButton"));
    gatewayButton_->setObjectName(QStringLiteral("GatewayButton"));
    gatewayButton_->setToolTip(QStringLiteral("让本地网关经由这些可用代理转发"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(stopButton_);
    buttons->addWidget(copyWorkingButton_);
    buttons->addWidget(copyLinksButton_);
    buttons->addWidget(gatewayButton_);
    buttons->addStretch(1);
    buttons->addWidget(exportButton_);
    buttons->addWidget(settingsButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_, 1);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(progress_, 1);
    progressRow->addWidget(rate_);
    layout->addLayout(progressRow);
    layout->addWidget(skipped_);
    layout->addLayout(buttons);

    // Ctrl+C copies whole rows, as other tables do, not just the cell in focus.
    auto* copyRows = new QAction(table_);
    copyRows->setShortcut(QKeySequence::Copy);
    // Fires only while the table itself has the focus.
    copyRows->setShortcutContext(Qt::WidgetShortcut);
    table_->addAction(copyRows);
    connect(copyRows, &QAction::triggered, this,
            Guarded([this] { QGuiApplication::clipboard()->setText(SelectedRowsText()); }));

    connect(session_, &CheckSession::resultsArrived, this, &CheckWindow::OnResults);
    connect(session_, &CheckSession::finished, this, &CheckWindow::OnFinished);
    connect(stopButton_, &QPushButton::clicked, this, Guarded([this] { OnStopOrRestart(); }));
    connect(copyWorkingButton_, &QPushButton::clicked, this,
            Guarded([this] { QGuiApplication::clipboard()->setText(WorkingHostPortText()); }));
    connect(copyLinksButton_, &QPushButton::clicked, this,
            Guarded([this] { QGuiApplication::clipboard()->setText(WorkingProxyUrlText()); }));
    connect(exportButton_, &QPushButton::clicked, this, Guarded([this] { OnExport(); }));
    connect(gatewayButton_, &QPushButton::clicked, this,
            Guarded([this] { emit useAsGatewayRequested(WorkingUpstreams()); }));
    // A running check keeps its settings; the next one takes what is saved here.
    connect(settingsButton_, &QPushButton::clicked, this,
            [this] { CheckSettingsDialog::EditCheckSettings(this); });
    // With no rows and no clock yet, this sets an empty bar and a blank rate, and disables the
    // gateway button.
    UpdateProgress();
}

CheckWindow::~CheckWindow() = default;

void CheckWindow::SetSetupSource(std::function<CheckSetup()> source)
{
    // Stored only; Restart calls it just before each start, so a change made during a check
    // reaches the next one.
    setupSource_ = std::move(source);
}

bool CheckWindow::Checking() const
{
    return session_->Running();
}

void CheckWindow::ShowList(const QString& listText)
{
    // started_ covers the first call with an empty list, whose text equals the initial listText_.
    // The same text again just brings the window forward with its results untouched.
    if (!started_ || listText != listText_)
        StartCheck(listText);
    show();
    // show() leaves a minimized window minimized.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void CheckWindow::StartCheck(const QString& listText)
{
    listText_ = listText;
    started_ = true;
    ProxyListReading reading = ReadProxyList(listText.toStdU16String());
    // The label is also cleared and hidden here, or a note about the previous list would stay
    // under the new one.
    if (reading.skippedLines > 0) {
        skipped_->setText(
            QStringLiteral("%1 行无法识别为地址和端口，已跳过").arg(reading.skippedLines));
        skipped_->show();
    } else {
        skipped_->clear();
        skipped_->hide();
    }
    model_->SetEntries(std::move(reading.entries));
    Restart();
}

// Both the first check and a repeat pass through here. The table is set back to pending and
// re-sorted before the session starts, so no result of the new check meets an old one.
void CheckWindow::Restart()
{
    model_->ClearResults();
    model_->SetChecking(true);
    sortModel_->Resort();
    stopButton_->setText(QStringLiteral("停止(&S)"));
    if (setupSource_)
        session_->SetSetup(setupSource_());
    // The session gets the entries in source row order, not in the sorted order, because
    // AddResults takes each result's index as a row of the model.
    session_->Start(protocol_, model_->Entries());
    // Started before UpdateProgress, which would otherwise show the time of the previous check, or
    // nothing on the first.
    checkClock_.start();
    UpdateProgress();
    emit checkStarted();
}

void CheckWindow::OnResults(const std::vector<CheckResult>& results)
{
    model_->AddResults(results);
    sortModel_->ResortSoon();
    // A timer already running is left alone. Restarting it with every batch would put the refresh
    // off for as long as batches keep coming closer together than the interval.
    if (!progressTimer_->isActive())
        progressTimer_->start();
}

// The final sort comes before checkEnded, so the listeners get the working proxies in their final
// order. Progress is updated directly rather than left to the timer, so the last counts show at
// once.
void CheckWindow::OnFinished()
{
    model_->SetChecking(false);
    sortModel_->Resort();
    stopButton_->setText(QStringLiteral("重新检测(&R)"));
    UpdateProgress();
    emit checkEnded(WorkingUpstreams());
}

// One button serves both actions. Its caption is not changed here: Restart and OnFinished set it.
void CheckWindow::OnStopOrRestart()
{
    if (session_->Running())
        session_->Stop();
    else
        Restart();
}

void CheckWindow::UpdateProgress()
{
    // Drops a refresh still waiting, since this call does its work.
    progressTimer_->stop();
    UpdateRate();
    const int total = int(model_->Total());
    // A range of 0..0 would turn the bar into a busy indicator.
    progress_->setRange(0, std::max(total, 1));
    progress_->setValue(total == 0 ? 0 : int(model_->Checked()));
    // Enabled as soon as one proxy works, even in the middle of a check.
    gatewayButton_->setEnabled(model_->WorkingCount() > 0);
    progress_->setFormat(QStringLiteral("已检测 %1 / %2，可用 %3")
                             .arg(model_->Checked())
                             .arg(model_->Total())
                             .arg(model_->WorkingCount()));
}

namespace {

// Keeps the two largest units: 45 gives 45 秒, 75 gives 1 分 15 秒, and 3725 gives 1 小时 2 分 with the
// last 5 seconds dropped.
QString Duration(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

} // namespace

void CheckWindow::UpdateRate()
{
    // The clock is invalid until the first Restart.
    if (!checkClock_.isValid()) {
        rate_->clear();
        return;
    }
    // At least 1 ms, because the rate divides by it.
    const qint64 elapsedMs = std::max<qint64>(checkClock_.elapsed(), 1);
    const auto checked = qint64(model_->Checked());
    const auto left = qint64(model_->Total()) - checked;
    if (!session_->Running()) {
        // Adding 500 rounds to the nearest second: 1499 ms shows as 1, 1500 ms as 2. The clock
        // itself is not stopped, so the label keeps the time of the last call.
        rate_->setText(QStringLiteral("用时 ") + Duration((elapsedMs + 500) / 1000));
        return;
    }
    // The average since the start: dead hosts answer only at the connect time-out, in waves, so
    // a shorter window would swing with each wave.
    const double perSecond = double(checked) * 1000.0 / double(elapsedMs);
    // A rate of zero would be the divisor of the time left below.
    if (checked == 0) {
        rate_->setText(QStringLiteral("每秒 0 个，剩余时间估算中"));
        return;
    }
    // With 300 of 1000 checked after 20 s the rate is 15 per second, and the 700 left take 46.7 s,
    // rounded up to 47. Below 10 per second one decimal is kept, so 50 in 20 s shows as 2.5.
    rate_->setText(QStringLiteral("每秒 %1 个，剩余约 %2")
                       .arg(perSecond < 10 ? QString::number(perSecond, 'f', 1)
                                           : QString::number(qRound(perSecond)))
                       .arg(Duration(qint64(std::ceil(double(left) / perSecond)))));
}

std::vector<userconfig::GatewayUpstream> CheckWindow::WorkingUpstreams() const
{
    std::vector<userconfig::GatewayUpstream> upstreams;
    for (int row = 0; row < sortModel_->rowCount(); ++row) {
        // A sorted row number means nothing to model_; it must be mapped back before ResultAt or
        // EntryAt is asked. Entries are copied into the list, so callers may move them out without
        // harming the model.
        const int source = sortModel_->mapToSource(sortModel_->index(row, 0)).row();
        const std::optional<CheckResult>& result = model_->ResultAt(source);
        if (result && result->Working())
            upstreams.push_back({WorkingProtocol(protocol_, result), model_->EntryAt(source),
                                 result->latencyMs, userconfig::UpstreamHttpsOf(result->https),
                                 result->anonymity, result->countryCode});
    }
    return upstreams;
}

QString CheckWindow::WorkingHostPortText() const
{
    std::vector<ProxyEntry> entries;
    for (userconfig::GatewayUpstream& working : WorkingUpstreams())
        entries.push_back(std::move(working.entry));
    return QString::fromStdString(HostPortLines(entries));
}

QString CheckWindow::WorkingProxyUrlText() const
{
    std::vector<std::pair<ProxyProtocol, ProxyEntry>> entries;
    // The protocol goes along with each entry, as WorkingProtocol takes the row's result into
    // account and rows may differ.
    for (userconfig::GatewayUpstream& working : WorkingUpstreams())
        entries.emplace_back(working.protocol, std::move(working.entry));
    return QString::fromStdString(ProxyUrlLines(entries));
}

QString CheckWindow::SelectedRowsText() const
{
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    // The selection model does not promise screen order: rows picked as 5, then 2, are copied as
    // 2, then 5.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString text;
    for (const QModelIndex& row : rows) {
        for (int column = 0; column < sortModel_->columnCount(); ++column) {
            if (column > 0)
                text += QLatin1Char('\t');
            text += sortModel_->index(row.row(), column).data().toString();
        }
        text += QLatin1Char('\n');
    }
    return text;
}

QByteArray CheckWindow::CsvBytes() const
{
    // Takes every row, failed and pending ones included, after one header row. Passing Checking()
    // to CellText gives pending rows the same wording in a file saved during a check as in the
    // table.
    std::vector<std::vector<std::u16string>> rows;
    rows.reserve(std::size_t(sortModel_->rowCount()) + 1);
    std::vector<std::u16string>& header = rows.emplace_back();
    for (CheckColumn column : kCheckColumns)
        header.emplace_back(ColumnTitle(column));
    for (int row = 0; row < sortModel_->rowCount(); ++row) {
        const int source = sortModel_->mapToSource(sortModel_->index(row, 0)).row();
        std::vector<std::u16string>& cells = rows.emplace_back();
        for (CheckColumn column : kCheckColumns)
            cells.push_back(CellText(model_->EntryAt(source), model_->ResultAt(source), column,
                                     model_->Checking()));
    }
    // A byte order mark: spreadsheet programs then read the Chinese as UTF-8.
    return QByteArrayLiteral("\xEF\xBB\xBF") +
           QString::fromStdU16String(CsvDocument(rows)).toUtf8();
}

bool CheckWindow::ExportTo(const QString& path)
{
    const QByteArray bytes = IsCsvPath(path) ? CsvBytes() : WorkingProxyUrlText().toLatin1();
    // Written to a temporary file beside the target and renamed into place: a failed write
    // leaves an earlier file of that name as it was. Unbuffered, because Qt 6.4's QSaveFile
    // loses an error of its last buffered flush (a full disk, a file size limit) and would
    // rename the cut-off file into place; unbuffered, write() itself reports the short write.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // A short write is followed by another, which then reports why.
        qint64 done = 0;
        // If 4096 of 10000 bytes are taken, the next call offers the remaining 5904. An empty text
        // skips the loop and still commits, which leaves an empty file.
        while (done < bytes.size()) {
            const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
            if (written <= 0)
                break;
            done += written;
        }
        // commit() is tried only once all bytes are written; until it succeeds the target is not
        // replaced.
        if (done == bytes.size() && file.commit())
            return true;
    }
    // Read before cancelWriting(), which sets an error of its own.
    const QString reason = file.errorString();
    file.cancelWriting();
    // Path and reason go into one arg() call, so a path that itself contains %2 is shown as it is;
    // with chained calls the reason would be put inside it.
    QMessageBox box(
        QMessageBox::Critical, QStringLiteral("导出失败"),
        QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(path), reason),
        QMessageBox::Ok, this);
    box.exec();
    return false;
}

void CheckWindow::OnExport()
{
    QFileDialog dialog(this, QStringLiteral("导出检测结果"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({TextFilter(), CsvFilter()});
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // ExportTo looks only at the suffix, so the chosen filter takes effect through the default
    // one: with the CSV filter "result" becomes result.csv, while a typed "result.txt" is still
    // written as text.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
        dialog.setDefaultSuffix(filter == CsvFilter() ? QStringLiteral("csv")
                                                      : QStringLiteral("txt"));
    });
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // The returned value is not needed, as ExportTo has already told the user of a failure.
    ExportTo(dialog.selectedFiles().constFirst());
}

void CheckWindow::closeEvent(QCloseEvent* event)
{
    // Closing ends the check but only hides the window. The rows, listText_ and started_ remain,
    // so asking for the same list again shows the results gathered so far and starts nothing.
    session_->Stop();
    QWidget::closeEvent(event);
}
