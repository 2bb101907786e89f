// The check table's model and its sorting, without a window.
#include "CheckTableModel.h"

#include "CheckSortModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A latency of -1 stands for no measured time, which is what the failure results here carry. The
// target status follows the failure: 200 for None and 0 for the rest.
CheckResult Result(std::size_t index, CheckFailure failure, long latencyMs = -1)
{
    CheckResult result;
    result.index = index;
    result.failure = failure;
    result.latencyMs = latencyMs;
    result.targetStatus = failure == CheckFailure::None ? 200 : 0;
    return result;
}

std::vector<ProxyEntry> Entries(std::initializer_list<std::uint16_t> ports)
{
    std::vector<ProxyEntry> entries;
    int n = 1;
    for (std::uint16_t port : ports)
        entries.push_back({"192.0.2." + std::to_string(n++), port, u"HTTP", u""});
    return entries;
}

// The rows' addresses in the order the sorted model shows them.
QStringList Order(const CheckSortModel& sorted)
{
    QStringList order;
    for (int row = 0; row < sorted.rowCount(); ++row)
        order << sorted.index(row, int(CheckColumn::Address)).data().toString().section('.', 3);
    return order;
}

TEST(CheckTableModel, CountsAndOneChangeSignalPerBatch)
{
    CheckTableModel model;
    model.SetEntries(Entries({80, 8080, 3128, 81}));
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.columnCount(), 8);
    EXPECT_EQ(model.headerData(int(CheckColumn::Latency), Qt::Horizontal).toString(),
              QStringLiteral("延迟(ms)"));
    EXPECT_EQ(model.index(2, int(CheckColumn::State)).data().toString(), QStringLiteral("检测中…"));

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The batch names rows 3, 1 and 2, out of order. The single signal must span the lowest to the
    // highest row, 1 to 3, and leave row 0 out.
    model.AddResults({Result(3, CheckFailure::None, 12), Result(1, CheckFailure::Timeout),
                      Result(2, CheckFailure::None, 7)});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 3);
    EXPECT_EQ(model.Checked(), 3u);
    EXPECT_EQ(model.WorkingCount(), 2u);
    EXPECT_EQ(model.index(1, int(CheckColumn::State)).data().toString(),
              QStringLiteral("不可用（超时）"));
    EXPECT_EQ(model.index(3, int(CheckColumn::Latency)).data().toString(), QStringLiteral("12"));

    model.ClearResults();
    EXPECT_EQ(model.Checked(), 0u);
    EXPECT_EQ(model.WorkingCount(), 0u);
    EXPECT_EQ(model.index(3, int(CheckColumn::State)).data().toString(), QStringLiteral("检测中…"));
}

TEST(CheckSortModel, LatencySortsAsNumbersWithRowsWithoutOneLastBothWays)
{
    CheckTableModel model;
    // .1 pending, .2 900 ms, .3 refused, .4 85 ms, .5 pending, .6 1000 ms, .7 timed out
    model.SetEntries(Entries({1, 2, 3, 4, 5, 6, 7}));
    model.AddResults({Result(1, CheckFailure::None, 900), Result(2, CheckFailure::Refused),
                      Result(3, CheckFailure::None, 85), Result(5, CheckFailure::None, 1000),
                      Result(6, CheckFailure::Timeout)});
    CheckSortModel sorted;
    sorted.setSourceModel(&model);

    sorted.sort(int(CheckColumn::Latency), Qt::AscendingOrder);
    // 85, 900 and 1000 ms are .4, .2 and .6; as text "1000" would come before "85". Then the
    // failed rows .3 and .7, then the pending .1 and .5, each group in list order.
    EXPECT_EQ(Order(sorted), QStringList({"4", "2", "6", "3", "7", "1", "5"}));
    sorted.sort(int(CheckColumn::Latency), Qt::DescendingOrder);
    // Only the three measured rows turn round. The failed and the pending rows keep both their
    // place at the end and their order.
    EXPECT_EQ(Order(sorted), QStringList({"6", "2", "4", "3", "7", "1", "5"}));

    // A result that arrives moves its row into place with the next Resort().
    model.AddResults({Result(0, CheckFailure::None, 5)});
    sorted.Resort();
    // With 5 ms, .1 leaves the pending rows and goes after .4 with 85 ms, still ahead of the
    // failed ones.
    EXPECT_EQ(Order(sorted), QStringList({"6", "2", "4", "1", "3", "7", "5"}));
}

TEST(CheckSortModel, PortsSortAsNumbers)
{
    CheckTableModel model;
    model.SetEntries(Entries({8080, 80, 10808, 443}));
    CheckSortModel sorted;
    sorted.setSourceModel(&model);
    sorted.sort(int(CheckColumn::Port), Qt::AscendingOrder);
    // 80, 443, 8080, 10808 belong to .2, .4, .1 and .3. Compared as text, 10808 would come first.
    EXPECT_EQ(Order(sorted), QStringList({"2", "4", "1", "3"}));
}

} // namespace
