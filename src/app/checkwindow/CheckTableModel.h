// The rows of one check: the proxies of the list, each with its result once it has come.
#pragma once

#include "CheckColumns.h"
#include "CheckResult.h"
#include "ProxyEntry.h"

#include <QAbstractTableModel>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class CheckTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    // The sort key of a cell: numbers for the port, the HTTPS support, the anonymity and the
    // latency, the text otherwise.
    static constexpr int SortRole = Qt::UserRole;

    explicit CheckTableModel(QObject* parent = nullptr);

    // New rows, every one pending.
    void SetEntries(std::vector<ProxyEntry> entries);
    // Every row pending again, for a new check of the same proxies.
    void ClearResults();
    // Results of the rows they name (CheckResult::index), in one change signal per batch.
    void AddResults(const std::vector<CheckResult>& results);
    // Whether rows without a result are still being checked ("检测中…") or not ("未检测").
    void SetChecking(bool checking);
    bool Checking() const { return checking_; }

    std::size_t Total() const { return entries_.size(); }
    std::size_t Checked() const { return checked_; }
    std::size_t WorkingCount() const { return working_; }
    const std::vector<ProxyEntry>& Entries() const { return entries_; }
    const ProxyEntry& EntryAt(int row) const { return entries_[std::size_t(row)]; }
    const std::optional<CheckResult>& ResultAt(int row) const { return results_[std::size_t(row)]; }
    // Orders rows by latency: working ones by their latency, then the others, then the pending
    // ones. Kept beside the rows so that sorting 100,000 of them reads little memory.
    std::uint64_t LatencyKey(int row) const { return latencyKeys_[std::size_t(row)]; }
    static std::uint64_t LatencyKeyOf(const std::optional<CheckResult>& result);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::vector<ProxyEntry> entries_;
    std::vector<std::optional<CheckResult>> results_;
    std::vector<std::uint64_t> latencyKeys_;
    std::size_t checked_ = 0;
    std::size_t working_ = 0;
    bool checking_ = true;
};
