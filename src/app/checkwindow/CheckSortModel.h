// Sorts the check table: ports and latencies as numbers, and rows without a latency (not
// working, then still pending) after the others in either direction.
//
// Not dynamic: Qt's dynamic sort moves each changed row on its own, which costs a pass over all
// rows per row and stalls a table of 100,000 rows. ResortSoon() sorts again after new results,
// only when the sort column is one that results change, and paced so that sorting takes at most
// a tenth of the time (a sort of 100,000 rows takes some 40 ms).
#pragma once

#include <QElapsedTimer>
#include <QSortFilterProxyModel>
#include <QTimer>

class CheckTableModel;

class CheckSortModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit CheckSortModel(QObject* parent = nullptr);

    void setSourceModel(QAbstractItemModel* model) override;
    // After new results: puts the rows in order again when the table is sorted by state or
    // latency, now (Resort) or as soon as the pace allows (ResortSoon).
    void Resort();
    void ResortSoon();

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    const CheckTableModel* table_ = nullptr;
    QTimer resortTimer_;
    QElapsedTimer sinceLastSort_;
    qint64 lastSortNs_ = 0;
};
