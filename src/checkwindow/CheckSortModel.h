// Sorts the check table: ports and latencies as numbers, and rows without a latency (not
// working, then still pending) after the others in either direction.
#pragma once

#include <QSortFilterProxyModel>

class CheckSortModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit CheckSortModel(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};
