/*
 * Compares by state rank first in the latency and state columns, then by number where the column
 * holds one, and leaves the rest to the base class.
 */
#include "CheckSortModel.h"

#include "CheckColumns.h"
#include "CheckTableModel.h"

CheckSortModel::CheckSortModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    setSortRole(CheckTableModel::SortRole);
}

bool CheckSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const int column = left.column();
    if (column == int(CheckColumn::Latency) || column == int(CheckColumn::State)) {
        const int leftRank = left.data(CheckTableModel::StateRankRole).toInt();
        const int rightRank = right.data(CheckTableModel::StateRankRole).toInt();
        // Ranks 0 and 2 in descending order: lessThan(0, 2) gives false and the swapped
        // lessThan(2, 0) true, so 0 stays on top.
        if (leftRank != rightRank) {
            // Descending order asks lessThan(right, left): invert there so that the rank still
            // grows downwards.
            return sortOrder() == Qt::AscendingOrder ? leftRank < rightRank : leftRank > rightRank;
        }
        if (column == int(CheckColumn::Latency)) {
            const QVariant leftLatency = left.data(sortRole());
            const QVariant rightLatency = right.data(sortRole());
            if (!leftLatency.isValid() || !rightLatency.isValid())
                return false; // both without a latency: equal, the stable sort keeps list order
            return leftLatency.toLongLong() < rightLatency.toLongLong();
        }
    }
    // As text, "1080" would sort before "80".
    if (column == int(CheckColumn::Port))
        return left.data(sortRole()).toInt() < right.data(sortRole()).toInt();
    // State rows of equal rank also end here.
    return QSortFilterProxyModel::lessThan(left, right);
}
