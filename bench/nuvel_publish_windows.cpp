// The publishing windows at their largest, offscreen: 200,000 recorded upload notices into the
// upload state window of 2,000 pages against a window that only counts them; a page list of
// 2,000 pages loaded, sorted and moved 100 times against a QTreeWidget filled (columns fitted
// to their contents), sorted and moved alike; 5,000 video types into the type picker against plain
// QTreeWidget inserts. Resident memory each adds is printed.
#include <QApplication>
#include <QCollator>
#include <QTreeWidget>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nuvel/publishing/forms/content_window.h"
#include "nuvel/publishing/forms/movie_type.h"
#include "nuvel/publishing/forms/pdf_list.h"
#include "nuvel/publishing/forms/upload_state.h"
#include "nuvel/publishing/tests/null_publish_host.h"
#include "nuvel/publishing/tests/silent_video_host.h"
#include "nuvel/publishing/uploader.h"
#include "testing/process_memory.h"

using namespace publishing;

namespace {

// The notices make 200000 / 2000 = 100 rounds over the pages. kTypes is only printed, so it has to
// agree with the loops that build the types: 100 * (49 + 1) = 5000.
constexpr int kPages = 2000, kNotices = 200000, kMoves = 100, kTypes = 5000, kRuns = 5;

// Returns seconds. Whatever f builds locally is also destroyed inside the timed span, so teardown
// counts for both sides.
template <typename F>
double Best(F&& f) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Accepts every call and transfers nothing, so the replay times the handling of notices alone. The
// id counter lives as long as the library and runs on from one replay to the next.
class QuietLibrary : public TUploaderLibrary {
 public:
  int next = 1;
  int InitUploader(plat::HWND) override { return 1; }
  int UnInitUploader() override { return 1; }
  // Ids as the uploader gives them: 1 to 32767, then 1 again.
  int AddUploadTask(const char*, const char*, const char*, const char*) override {
    const int id = next;
    next = next >= 32767 ? 1 : next + 1;
    return id;
  }
  int CancelTask(int) override { return 1; }
  int DeleteTask(int) override { return 1; }
};

// Stands in for the main window: there is no panel and every call does nothing. OpenPdfFile
// answers true, so selecting a page in the list counts as opened without a PDF being read.
class NoWindow : public TContentWindow {
 public:
  QWidget* LeftPanel() override { return nullptr; }
  void SetLeftPanelWidth(int) override {}
  void ShowContentButtons(bool) override {}
  void SetViewMode(int) override {}
  bool OpenPdfFile(const std::string&) override { return true; }
  void SetCurrentPart(int32_t, int32_t) override {}
  void FitToWidth(bool) override {}
};

// Serves the types from memory. The index is used as it comes, so callers must stay below
// QueryMovieTypeCount.
class Types : public publishing::test::SilentVideoHost {
 public:
  std::vector<std::pair<std::string, std::string>> types;
  int QueryMovieTypeCount() override { return static_cast<int>(types.size()); }
  int QueryMovieType(int index, std::string& code, std::string& name) override {
    code = types[static_cast<size_t>(index)].first;
    name = types[static_cast<size_t>(index)].second;
    return 1;
  }
};

// Replaces the items with kPages fresh ones. Even i get no title; odd i get a scattered number,
// such as 1919 for i = 1 and 1757 for i = 3. As 7919 and 2000 share no factor, no title repeats
// and the sort has real work. Without an uploader the task ids keep their default.
void FillPublish(TContentPublish& publish, TUploader* uploader) {
  publish.FItems.clear();
  publish.FTemplate.strMainType = "1";
  for (int i = 0; i < kPages; ++i) {
    auto item = std::make_unique<TPublishItem>();
    item->FFileName = std::to_string(i + 1) + ".pdf";
    item->FPartID = i + 1;
    item->FTitle = i % 2 ? "标题" + std::to_string((i * 7919) % kPages) : "";
    item->FState = kItemQueued;
    if (uploader) item->FTaskID = static_cast<uint32_t>(uploader->AddUploadTask("f", "u", "", ""));
    publish.FItems.push_back(std::move(item));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before QApplication is constructed, which is when Qt picks its platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  test::NullPublishHost host;
  QuietLibrary library;

  // Upload notices.
  long base = morvex::test::ResidentKiB();
  long uploadGrowth = 0;
  // One whole replay, with the uploader, publish and receiver built anew. The form is declared
  // last of those it uses, so it is destroyed before the publish and uploader it refers to.
  auto replay = [&](bool window) {
    TUploader uploader(library);
    TContentPublish publish(host);
    FillPublish(publish, &uploader);
    uploader.CurrentPublish = [&] { return &publish; };
    std::unique_ptr<TFrmUploadState> form;
    int counted = 0;
    TMessageSink counter([&](plat::UINT msg, plat::WPARAM, plat::LPARAM) -> std::optional<plat::LRESULT> {
      if (msg == UploadProgressMessage) ++counted;
      return 0;
    });
    if (window)
      form = std::make_unique<TFrmUploadState>(uploader, host, &publish);
    else
      uploader.SetNotifyWnd(counter.Window());
    // The loop below finds a page's task by adding to this id, so the ids of one publish must be
    // consecutive. Ten replays of 2,000 pages stay well short of the wrap at 32767.
    const uint32_t first = publish.FItems.front()->FTaskID;
    for (int n = 0; n < kNotices; ++n) {
      const uint32_t task = first + static_cast<uint32_t>(n % kPages);
      const int round = n / kPages;
      // Rounds 0 to 98 send state 2 and round 99 sends 4, so each page gets 99 notices of the one
      // and ends on the other.
      const int state = round == kNotices / kPages - 1 ? 4 : 2;
      // The task id sits above the low 16 bits and the state within them: task 5 in state 2 gives
      // 5 * 65536 + 2 = 327682. The round goes along as the last parameter, rising from 0 to 99.
      plat::SendMessage(uploader.Window(), UploadProgressMessage,
                        (plat::WPARAM(task) << 16) | plat::WPARAM(state), round);
    }
    // Read while the form is still alive. The largest value of the runs is kept, since later runs
    // may reuse memory freed by earlier ones.
    if (window) uploadGrowth = std::max(uploadGrowth, morvex::test::ResidentKiB() - base);
  };
  const double uploadWindow = Best([&] { replay(true); });
  const double uploadCounter = Best([&] { replay(false); });

  // Page list.
  base = morvex::test::ResidentKiB();
  long listGrowth = 0;
  NoWindow noWindow;
  // Both lists are made once; each run fills, sorts and moves.
  TfrmPdfList list(noWindow);
  QTreeWidget tree;
  tree.setColumnCount(2);
  const double pageList = Best([&] {
    TContentPublish publish(host);
    FillPublish(publish, nullptr);
    list.LoadFromPublish(&publish);
    list.btnSortClick();
    for (int m = 0; m < kMoves; ++m) {
      // The remainder by kPages - 1 is at most 1998, reached at m = 54, so the chosen row always
      // has one below it to change places with.
      list.ListView1()->setCurrentItem(list.ListView1()->topLevelItem((m * 37) % (kPages - 1)));
      list.miMoveDownClick();
    }
    listGrowth = std::max(listGrowth, morvex::test::ResidentKiB() - base);
    // The list outlives this run but the publish does not, so the list is given null before the
    // publish is destroyed.
    list.LoadFromPublish(nullptr);
  });
  const double plainList = Best([&] {
    TContentPublish publish(host);
    FillPublish(publish, nullptr);
    // The tree is kept between runs; this deletes the rows of the run before.
    tree.clear();
    QList<QTreeWidgetItem*> rows;
    for (const auto& item : publish.FItems)
      rows.push_back(new QTreeWidgetItem(
          {QString::fromStdString(item->FTitle.empty() ? "第" + std::to_string(item->FPartID) + "版"
                                                       : item->FTitle),
           QString::fromStdString(item->FFileName)}));
    tree.addTopLevelItems(rows);
    // Columns as wide as their contents, as the page list has them.
    tree.resizeColumnToContents(0);
    tree.resizeColumnToContents(1);
    QCollator collator(QLocale(QLocale::Chinese, QLocale::China));
    // Taken rows belong to this function until they are added again. Taking from the end spares
    // shifting the remaining rows; it leaves them reversed, which the sort then puts right.
    std::vector<QTreeWidgetItem*> taken;
    while (tree.topLevelItemCount() > 0) taken.push_back(tree.takeTopLevelItem(tree.topLevelItemCount() - 1));
    std::stable_sort(taken.begin(), taken.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
      return collator.compare(a->text(0), b->text(0)) < 0;
    });
    tree.addTopLevelItems(QList<QTreeWidgetItem*>(taken.begin(), taken.end()));
    for (int m = 0; m < kMoves; ++m) {
      const int at = (m * 37) % (kPages - 1);
      QTreeWidgetItem* row = tree.takeTopLevelItem(at);
      // Once the row is out, the one below has slid up to `at`, so inserting at `at + 1` moves it
      // down by one. For at = 1998 that is the end of the list. The row is made current only after
      // it is back in the tree.
      tree.insertTopLevelItem(at + 1, row);
      tree.setCurrentItem(row);
    }
  });

  // Video types: 100 top-level types of 49 children each, children listed first.
  Types types;
  // Type 7 yields "0701" to "0749" and then "07", so a reader of the list meets children before
  // their parent exists.
  for (int t = 0; t < 100; ++t) {
    char top[8];
    std::snprintf(top, sizeof top, "%02d", t);
    for (int c = 1; c < 50; ++c) {
      char child[8];
      std::snprintf(child, sizeof child, "%02d%02d", t, c);
      types.types.emplace_back(child, "子类" + std::to_string(c));
    }
    types.types.emplace_back(top, "类型" + std::to_string(t));
  }
  base = morvex::test::ResidentKiB();
  long typeGrowth = 0;
  const double picker = Best([&] {
    TfrmMovieType form(types, host);
    form.LoadTypes();
    typeGrowth = std::max(typeGrowth, morvex::test::ResidentKiB() - base);
  });
  const double plainTree = Best([&] {
    QTreeWidget tree;
    // Top-level rows by their two-digit code. They need a pass of their own, because the list
    // names children first; the second pass then finds the parent of "0712" in slot 7.
    std::vector<QTreeWidgetItem*> tops(100, nullptr);
    for (const auto& [code, name] : types.types)
      if (code.size() == 2) {
        tops[static_cast<size_t>(std::stoi(code))] =
            new QTreeWidgetItem({QString::fromStdString(code + ":" + name)});
        tree.addTopLevelItem(tops[static_cast<size_t>(std::stoi(code))]);
      }
    for (const auto& [code, name] : types.types)
      if (code.size() == 4)
        tops[static_cast<size_t>(std::stoi(code.substr(0, 2)))]->addChild(
            new QTreeWidgetItem({QString::fromStdString(code + ":" + name)}));
  });

  std::printf(
      "best of %d: upload window %.1f ms, counting window %.1f ms (%d notices, %d pages); "
      "page list %.1f ms, QTreeWidget %.1f ms (%d pages, %d moves); type picker %.1f ms, "
      "QTreeWidget %.1f ms (%d types)\n",
      kRuns, uploadWindow * 1e3, uploadCounter * 1e3, kNotices, kPages, pageList * 1e3, plainList * 1e3,
      kPages, kMoves, picker * 1e3, plainTree * 1e3, kTypes - 100 + 100);
  std::printf("resident growth: upload window %ld KiB, page list %ld KiB, type picker %ld KiB\n",
              uploadGrowth, listGrowth, typeGrowth);
  // In each of these ratios the peer's time is the divisor, so a value above 1 means the
  // publishing window took longer.
  std::printf("upload window vs counting window: %.2f\n", uploadWindow / uploadCounter);
  std::printf("page list vs QTreeWidget: %.2f\n", pageList / plainList);
  std::printf("type picker vs QTreeWidget: %.2f\n", picker / plainTree);
  return 0;
}
