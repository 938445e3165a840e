// A header click sorting 10,240 rows of three columns against std::stable_sort of the same
// rows by the same keys.
#include <QApplication>
#include <QHeaderView>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nuvel/widgets/list_sort.h"
#include "nuvel/widgets/morvex_list_view.h"

namespace {

constexpr int kRows = 10240, kRuns = 15;

struct Row {
  std::array<std::string, 3> texts;
  std::array<std::string, 3> keys;
};

// Names of mixed scripts and sizes, many alike so that equal keys occur.
std::array<std::string, 3> Texts(int i) {
  static const char* const kWords[] = {"北京", "上海", "安徽", "Alpha", "beta", "Gamma", "日报", "晚报"};
  // Unsigned multiplication wraps modulo 2^32, which scatters neighbouring rows yet gives the same
  // data on each run. Row 0 gives x = 0 and so "北京北京0", "0" and "2024-1".
  unsigned x = static_cast<unsigned>(i) * 2654435761u;
  // The third column has only twelve possible values, "2024-1" to "2024-12", so sorting by it
  // meets long stretches of equal keys.
  return {std::string(kWords[x % 8]) + kWords[(x >> 8) % 8] + std::to_string(x % 997),
          std::to_string((x >> 4) % 100000), std::string("2024-") + std::to_string((x >> 12) % 12 + 1)};
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): no thread yet
  QApplication app(argc, argv);
  TMorvexListView view;
  view.setColumnCount(3);
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) {
    Row r;
    r.texts = Texts(i);
    QStringList texts;
    for (int c = 0; c < 3; ++c) {
      // The peer's keys are made here, outside the timing, so std::stable_sort is charged for
      // comparing and moving rows but not for building keys.
      r.keys[c] = morvex::widgets::ListSortKey(r.texts[c]);
      texts << QString::fromStdString(r.texts[c]);
    }
    rows.push_back(r);
    view.addTopLevelItem(new QTreeWidgetItem(texts));
  }
  view.resize(600, 400);
  view.show();
  // Handles the first show and layout now, so they do not land in the first click's time.
  app.processEvents();

  double best = 1e9, bestPeer = 1e9;
  std::size_t check = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Fifteen runs over three columns sort each column five times, and consecutive clicks never
    // hit the same column.
    const int column = run % 3;
    auto t0 = std::chrono::steady_clock::now();
    view.ColumnClick(column);
    // Inside the timing on purpose: events the click leaves pending belong to its cost.
    app.processEvents();
    best = std::min(best, Seconds(t0));
    // The sums are printed at the end, so the results of both sorts are used.
    check += view.topLevelItem(0)->text(0).size();

    // A fresh copy in the original order, made before the clock restarts so that copying is not
    // timed.
    std::vector<Row> peer = rows;
    t0 = std::chrono::steady_clock::now();
    std::stable_sort(peer.begin(), peer.end(),
                     [column](const Row& a, const Row& b) { return a.keys[column] < b.keys[column]; });
    bestPeer = std::min(bestPeer, Seconds(t0));
    check += peer[0].texts[0].size();
  }
  std::printf("best: header click %.2f ms, std::stable_sort %.2f ms (%d rows, check %zu)\n", best * 1e3,
              bestPeer * 1e3, kRows, check);
  std::printf("header-click sort vs std::stable_sort: %.2f\n", best / bestPeer);
  return 0;
}
