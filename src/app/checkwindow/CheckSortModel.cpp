#include "CheckSortModel.h"

#include "CheckColumns.h"
#include "CheckTableModel.h"

namespace {

// The latency key's top bits: 0 working, 1 not working, 2 pending.
constexpr int kRankShift = 62;

// The columns whose order changes as results come.
bool ResultColumn(int column)
{
    return column == int(CheckColumn::State) || column == int(CheckColumn::Https) ||
           column == int(CheckColumn::Anonymity) || column == int(CheckColumn::Latency);
}

} // namespace

CheckSortModel::CheckSortModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    setSortRole(CheckTableModel::SortRole);
    setDynamicSortFilter(false);
    resortTimer_.setSingleShot(true);
    connect(&resortTimer_, &QTimer::timeout, this, &CheckSortModel::Resort);
}

void CheckSortModel::setSourceModel(QAbstractItemModel* model)
{
    table_ = qobject_cast<const CheckTableModel*>(model);
    QSortFilterProxyModel::setSourceModel(model);
}

void CheckSortModel::Resort()
{
    resortTimer_.stop();
    const int column = sortColumn();
    if (!ResultColumn(column))
        return;
    QElapsedTimer timer;
    timer.start();
    sort(column, sortOrder());
    lastSortNs_ = timer.nsecsElapsed();
    sinceLastSort_.start();
}

void CheckSortModel::ResortSoon()
{
    const int column = sortColumn();
    if (!ResultColumn(column))
        return;
    if (resortTimer_.isActive())
        return;
    const qint64 pauseMs = lastSortNs_ * 9 / 1000000; // nine times the last sort's duration
    const qint64 waitedMs = sinceLastSort_.isValid() ? sinceLastSort_.elapsed() : pauseMs;
    if (waitedMs >= pauseMs)
        Resort();
    else
        resortTimer_.start(int(pauseMs - waitedMs));
}

bool CheckSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const int column = left.column();
    if (table_ && (column == int(CheckColumn::Latency) || column == int(CheckColumn::State))) {
        // Runs some 1.7 million times per sort of 100,000 rows: one number per row.
        const std::uint64_t leftKey = table_->LatencyKey(left.row());
        const std::uint64_t rightKey = table_->LatencyKey(right.row());
        const std::uint64_t leftRank = leftKey >> kRankShift;
        const std::uint64_t rightRank = rightKey >> kRankShift;
        if (leftRank != rightRank) {
            // Descending order asks lessThan(right, left): invert there so that the rank still
            // grows downwards.
            return sortOrder() == Qt::AscendingOrder ? leftRank < rightRank : leftRank > rightRank;
        }
        if (column == int(CheckColumn::Latency))
            return leftKey < rightKey; // equal ranks without a latency: equal keys, list order
    }
    if (table_ && column == int(CheckColumn::Port))
        return table_->EntryAt(left.row()).port < table_->EntryAt(right.row()).port;
    return QSortFilterProxyModel::lessThan(left, right);
}
