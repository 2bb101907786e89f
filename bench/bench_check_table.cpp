// The check table with 100,000 rows on Qt's offscreen platform: the model, the sort model and a
// shown table view sorted by latency take the results in batches, as the check window gets them
// (one batch per 50 ms; 2,000 results a batch is what a check of refused ports delivers). Each
// batch is timed with the repaint it causes, and the worst is set against one frame (16.7 ms).
// The re-sort that follows batches is timed on its own: the sort model paces it to at most a
// tenth of the time.
#include "CheckColumns.h"
#include "CheckSortModel.h"
#include "CheckTableModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    constexpr std::size_t kRows = 100000;
    constexpr std::size_t kBatch = 2000;
    constexpr double kFrameMs = 1000.0 / 60.0;

    std::vector<ProxyEntry> entries;
    entries.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        std::string host = "10.";
        host += std::to_string(i / 65536);
        host += '.';
        host += std::to_string(i / 256 % 256);
        host += '.';
        host += std::to_string(i % 256);
        entries.push_back({host, std::uint16_t(1024 + i % 60000), u"HTTP 高匿", u"北京 电信"});
    }

    CheckTableModel model;
    CheckSortModel sorted;
    sorted.setSourceModel(&model);
    QTableView view;
    view.setModel(&sorted);
    view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view.resize(760, 520);
    view.horizontalHeader()->setSortIndicator(int(CheckColumn::Latency), Qt::AscendingOrder);
    view.setSortingEnabled(true);
    view.show();
    QApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    model.SetEntries(entries);
    QApplication::processEvents();
    const double fillMs = double(timer.nsecsElapsed()) / 1e6;

    // Results come roughly in list order, a quarter of them working with a latency.
    std::mt19937 random(20150418);
    std::vector<CheckResult> results(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        results[i].index = i;
        if (random() % 4 == 0) {
            results[i].failure = CheckFailure::None;
            results[i].latencyMs = long(random() % 3000);
            results[i].targetStatus = 200;
        } else {
            results[i].failure = CheckFailure::Refused;
        }
    }
    for (std::size_t i = 0; i + 64 < kRows; i += 64)
        std::shuffle(results.begin() + long(i), results.begin() + long(i + 64), random);

    std::vector<double> batchMs;
    std::vector<double> sortMs;
    for (std::size_t first = 0; first < kRows; first += kBatch) {
        const std::vector<CheckResult> batch(
            results.begin() + long(first), results.begin() + long(std::min(first + kBatch, kRows)));
        timer.restart();
        model.AddResults(batch);
        view.viewport()->repaint();
        QApplication::processEvents();
        batchMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (first / kBatch % 5 == 0) {
            timer.restart();
            sorted.Resort();
            view.viewport()->repaint();
            QApplication::processEvents();
            sortMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    }
    std::sort(sortMs.begin(), sortMs.end());
    std::vector<double> ordered = batchMs;
    std::sort(ordered.begin(), ordered.end());
    const double median = ordered[ordered.size() / 2];
    const double worst = ordered.back();
    std::printf("check table, %zu rows sorted by latency, %zu batches of %zu results\n", kRows,
                batchMs.size(), kBatch);
    std::printf("  fill %zu pending rows: %.1f ms\n", kRows, fillMs);
    std::printf("  per batch with repaint: median %.2f ms, worst %.2f ms\n", median, worst);
    std::printf(
        "  re-sort of all rows with repaint: median %.1f ms, worst %.1f ms (paced to <= 10%% "
        "of the time)\n",
        sortMs[sortMs.size() / 2], sortMs.back());
    std::printf("ratio worst batch / frame (16.7 ms): %.2f (target <= 1.0)\n", worst / kFrameMs);
    const bool allIn = model.Checked() == kRows;
    if (!allIn)
        std::fprintf(stderr, "not every result arrived: %zu of %zu\n", model.Checked(), kRows);
    return allIn ? 0 : 1;
}
