/*
 * Holds a list of proxies and their check results as a flat Qt table. Three vectors run in
 * parallel, one slot per row: the entry, its optional result and a precomputed latency key, with
 * two counters beside them. SetEntries gives all three their size, AddResults fills slots by row
 * number, and ClearResults empties them but keeps the entries. Whatever writes a result must also
 * renew its key and the counters, because the getters return these without recomputing them.
 */
#include "CheckTableModel.h"

#include <algorithm>
#include <utility>

namespace {

// Does no range check, so callers bound the section first. Elsewhere int(CheckColumn::X) serves as
// a column number, so kCheckColumns must list the columns in the order of the enum.
CheckColumn ColumnOf(int section)
{
    return kCheckColumns[std::size_t(section)];
}

} // namespace

CheckTableModel::CheckTableModel(QObject* parent) : QAbstractTableModel(parent) {}

std::uint64_t CheckTableModel::LatencyKeyOf(const std::optional<CheckResult>& result)
{
    // The top two bits hold the rank: 0 working, 1 failed, 2 pending. A working row at 35 ms gets
    // key 35, below any failed row's 1 << 62, so comparing two plain integers gives the whole
    // order.
    constexpr int kRankShift = 62; // CheckSortModel reads the rank from these bits
    if (!result)
        return std::uint64_t{2} << kRankShift;
    if (!result->Working())
        return std::uint64_t{1} << kRankShift;
    // A negative latency counts as 0: cast to unsigned it would set the rank bits and land behind
    // the pending rows.
    return std::uint64_t(std::max(result->latencyMs, 0L));
}

void CheckTableModel::SetEntries(std::vector<ProxyEntry> entries)
{
    // All three vectors change length inside the reset, so no view asks for a row while they
    // disagree.
    beginResetModel();
    entries_ = std::move(entries);
    results_.assign(entries_.size(), std::nullopt);
    latencyKeys_.assign(entries_.size(), LatencyKeyOf(std::nullopt));
    checked_ = 0;
    working_ = 0;
    endResetModel();
}

void CheckTableModel::ClearResults()
{
    std::fill(results_.begin(), results_.end(), std::nullopt);
    std::fill(latencyKeys_.begin(), latencyKeys_.end(), LatencyKeyOf(std::nullopt));
    checked_ = 0;
    working_ = 0;
    // Without rows, rowCount() - 1 would be -1 and name no cell.
    if (!entries_.empty())
        emit dataChanged(index(0, int(CheckColumn::Type)),
                         index(rowCount() - 1, int(CheckColumn::Latency)));
}

void CheckTableModel::AddResults(const std::vector<CheckResult>& results)
{
    std::size_t first = entries_.size();
    std::size_t last = 0;
    for (const CheckResult& result : results) {
        if (result.index >= entries_.size())
            continue;
        std::optional<CheckResult>& slot = results_[result.index];
        // Must run before the slot is overwritten. A row's first result raises checked_; a later
        // one only takes back the old working count. A row that worked and now fails leaves
        // checked_ as it was and lowers working_ by one.
        if (!slot)
            ++checked_;
        else if (slot->Working())
            --working_;
        slot = result;
        latencyKeys_[result.index] = LatencyKeyOf(slot);
        if (result.Working())
            ++working_;
        // Results may come in any row order: rows 7, 3 and 12 are announced as the range 3 to 12.
        first = std::min(first, result.index);
        last = std::max(last, result.index);
    }
    // One signal for the batch keeps a table of 100,000 rows responsive.
    if (first <= last)
        emit dataChanged(index(int(first), int(CheckColumn::Type)),
                         index(int(last), int(CheckColumn::Latency)));
}

void CheckTableModel::SetChecking(bool checking)
{
    if (checking == checking_)
        return;
    checking_ = checking;
    if (!entries_.empty())
        emit dataChanged(index(0, int(CheckColumn::State)),
                         index(rowCount() - 1, int(CheckColumn::State)));
}

int CheckTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(entries_.size());
}

int CheckTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(kCheckColumns.size());
}

QVariant CheckTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    const ProxyEntry& entry = entries_[std::size_t(index.row())];
    const std::optional<CheckResult>& result = results_[std::size_t(index.row())];
    const CheckColumn column = ColumnOf(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdU16String(CellText(entry, result, column, checking_));
    case Qt::TextAlignmentRole:
        if (column == CheckColumn::Port || column == CheckColumn::Latency)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case SortRole:
        if (column == CheckColumn::Port)
            return int(entry.port);
        // Only a working row has a number here; failed and pending rows give an empty value.
        if (column == CheckColumn::Latency)
            return result && result->Working() ? QVariant(qlonglong(result->latencyMs))
                                               : QVariant();
        if (column == CheckColumn::Https) {
            // Supported first, then the reasons, then the rows not asked, then the pending ones.
            if (!result)
                return 3;
            if (result->https == HttpsSupport::NotChecked)
                return 2;
            return result->https == HttpsSupport::Supported ? 0 : 1;
        }
        if (column == CheckColumn::Anonymity) {
            // 高匿, 普匿, 透明, 未知, the rows not judged, then the pending ones.
            if (!result)
                return 5;
            switch (result->anonymity) {
            case Anonymity::Elite:
                return 0;
            case Anonymity::Anonymous:
                return 1;
            case Anonymity::Transparent:
                return 2;
            case Anonymity::Unknown:
                return 3;
            case Anonymity::NotJudged:
                return 4;
            }
            // Reached only when the value matches none of the cases above; it then ranks with the
            // rows not judged.
            return 4;
        }
        return QString::fromStdU16String(CellText(entry, result, column, checking_));
    case Qt::ToolTipRole:
        if (column == CheckColumn::Anonymity) {
            const std::u16string note = ExitAddressNote(entry, result);
            return note.empty() ? QVariant() : QString::fromStdU16String(note);
        }
        return {};
    default:
        return {};
    }
}

QVariant CheckTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return section + 1;
    if (section < 0 || section >= columnCount())
        return {};
    return QString::fromStdU16String(std::u16string(ColumnTitle(ColumnOf(section))));
}
