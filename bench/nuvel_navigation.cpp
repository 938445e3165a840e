// The reader's ways to content, each against its peer in the same run:
//   PAGE_INDEX  the page index of a 10,000-part paper opened and paged to the end, against a
//               QListWidget filled with the same texts and scrolled to its end page by page;
//   PAPER_LIST  paging through 10,240 papers in the paper list by its next-page button, the
//               list painted at the end, against the same bridge calls made alone (painting
//               after every page is printed beside it: the cost of drawing a page of text);
//   KEYS        10,000 key presses through the main window's key handling with every command
//               bound, against a bare event filter.
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/main_commands.h"
#include "nuvel/reader/page_index.h"
#include "nuvel/reader/paper_list.h"
#include "nuvel/reader/paper_source.h"
#include "nuvel/reader/virtual_keys.h"
#include "nuvel/widgets/png_button.h"
#include "testing/process_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double Ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
double Best(int runs, F&& f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) best = std::min(best, Ms(f));
  return best;
}

#if defined(PAGE_INDEX)
constexpr int kParts = 10000;

int Run() {
  std::vector<std::string> texts;
  for (int i = 1; i <= kParts; ++i) texts.push_back(PartLabelText(true, i, "要闻版面"));
  TfrmPaperIndex index;
  // Qt's own first-use costs (fonts, the window's backing store) are not the index's.
  index.SetPartCount(30);
  index.SelectPart(1);
  QApplication::processEvents();
  const long before = morvex::test::ResidentKiB();
  double ours = Best(5, [&] {
    index.SetPartCount(kParts);
    for (int i = 0; i < kParts; ++i) index.SetLabel(i, texts[i]);
    index.SelectPart(1);
    QApplication::processEvents();
    while (index.btnNextPage->isEnabled()) {
      index.btnNextPage->click();
      QApplication::processEvents();
    }
  });
  const long added = morvex::test::ResidentKiB() - before;
  index.hide();
  double peer = Best(5, [&] {
    QListWidget list;
    list.resize(508, 300);
    for (const std::string& t : texts) list.addItem(QString::fromStdString(t));
    list.show();
    QApplication::processEvents();
    for (int i = 0; i < kParts; i += 30) {
      list.scrollToItem(list.item(std::min(kParts - 1, i + 29)));
      QApplication::processEvents();
    }
  });
  std::printf("page index of %d parts, paged to the end: %.2f ms; QListWidget: %.2f ms; %ld KiB added\n",
              kParts, ours, peer, added);
  std::printf("page index vs QListWidget: %.2f\n", ours / peer);
  return 0;
}
#elif defined(PAPER_LIST)
constexpr int kPapers = 10240;

// A core's paper list as the library answers it: names and properties copied into the
// caller's buffers in GBK.
struct BenchCore {
  static TCoreFunctions Functions() {
    TCoreFunctions f;
    f.GetPaperCount = [] { return kPapers; };
    f.GetPaperCountByType = [](int type) { return type == 1 ? kPapers : 0; };
    f.GetPaperIndex = [](int id) { return id >= 1 && id <= kPapers ? id - 1 : -1; };
    f.GetPaperName = [](int index, int* id, char* name, char* date, int* type) {
      if (index < 0 || index >= kPapers) return 0;
      *id = index + 1;
      *type = 1;
      std::snprintf(name, kCoreTextBytes, "\xb3\xbf\xd0\xc7\xc8\xd5\xb1\xa8 %d", index);  // 晨星日报
      std::snprintf(date, kCoreTextBytes, "2026-12-13");
      return 1;
    };
    f.GetPaperProperty = [](int id, int property, char* buf, unsigned* len) {
      std::snprintf(buf, *len, property == 8 ? "1" : "\xb3\xbf\xd0\xc7\xb1\xa8\xd2\xb5 %d", id);
      return 1;
    };
    return f;
  }
};

int Run() {
  const auto dir = std::filesystem::temp_directory_path() / ("nuvel-bench-list-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string subscribes = (dir / "Subscribes.dat").string();
  std::ofstream(subscribes) << "5\r\n77\r\n9000\r\n";
  TCoreProxy core;
  core.BindFunctions(BenchCore::Functions());
  TCorePaperSource source(core);
  TfrmePaperLst frame(source, subscribes);
  frame.show();
  QApplication::processEvents();
  const int pages = (kPapers + 14) / 15;
  // Through the frame's own button, as a click does; `paintEach`: the display painted after
  // every page, else once at the end (a display shows the page it has when it gets to paint).
  auto paging = [&](bool paintEach) {
    return Ms([&] {
      frame.ShowList(1);
      for (int p = 1; p < pages; ++p) {
        frame.btnNextPage->click();
        if (paintEach) QApplication::processEvents();
      }
      QApplication::processEvents();
    });
  };
  // The same calls through the same bridge, one for each paper and property the frame reads.
  auto bridge = [&] {
    return Ms([&] {
      std::string text;
      TPaperEntry e;
      for (int i = 0; i < kPapers; ++i) {
        source.PaperAt(i, &e);
        source.PaperProperty(e.id, 7, &text);
        source.PaperProperty(e.id, 8, &text);
      }
    });
  };
  double painted = 1e18, ours = 1e18, peer = 1e18;
  for (int i = 0; i < 3; ++i) painted = std::min(painted, paging(true));
  // Turn about, so that a busy moment of the machine weighs on both; each round takes a few
  // milliseconds, so the best of many.
  for (int i = 0; i < 60; ++i) {
    ours = std::min(ours, paging(false));
    peer = std::min(peer, bridge());
  }
  if (frame.Logic().Page() != pages - 1 || frame.Logic().Rows().size() != kPapers - 15 * (pages - 1)) {
    std::fprintf(stderr, "the frame did not reach the last page\n");
    return 1;
  }
  std::filesystem::remove_all(dir);
  std::printf(
      "paging through %d papers: %.2f ms in the frame (%.2f ms when painted after every page), %.2f ms of "
      "bridge calls\n",
      kPapers, ours, painted, peer);
  std::printf("paper list paging vs bridge calls alone: %.2f\n", ours / peer);
  return 0;
}
#elif defined(KEYS)
constexpr int kPresses = 10000;

struct NoHost : TMainCommandHost {
  int runs = 0;
  void Run(TMainAction) override { ++runs; }
  int ViewMode() const override { return 1; }
  bool WaitingForPage() const override { return false; }
  bool ReadingStarted() const override { return true; }
  void ShowPrompt(const std::string&) override {}
  void CanvasKeyDown(uint16_t, uint8_t) override {}
};

class Filter : public QObject {
 public:
  explicit Filter(TMainCommands* commands) : commands_(commands) {}
  int seen = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return QObject::eventFilter(o, e);
    ++seen;
    if (!commands_) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    return commands_->FormKeyDown(VirtualKeyOf(*k), KeyFlagsOf(*k));
  }

 private:
  TMainCommands* commands_;
};

int Run() {
  const auto dir = std::filesystem::temp_directory_path() / ("nuvel-bench-keys-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Every command bound, the last ones to keys the presses use.
  std::ofstream ini(dir / "Morvex.ini");
  ini << "[DefineKey]\r\n";
  for (int i = 0; i < KeyDealU::kHotKeyCount; ++i)
    ini << KeyDealU::kHotKeyNames[i] << "=Ctrl+Alt+"
        << (i < 26 ? std::string(1, char('A' + i)) : std::to_string(112 + i - 26)) << "\r\n";
  ini.close();
  KeyDealU::THotKeyTable table;
  table.LoadHotKeys((dir / "Morvex.ini").string(), "DefineKey");
  NoHost host;
  TMainCommands commands(table, host);
  QWidget target;
  const Qt::Key keys[] = {Qt::Key_A, Qt::Key_Q, Qt::Key_F5, Qt::Key_PageDown, Qt::Key_Z, Qt::Key_Plus};
  auto press = [&] {
    for (int i = 0; i < kPresses; ++i) {
      QKeyEvent e(QEvent::KeyPress, keys[i % 6],
                  i % 2 ? Qt::ControlModifier | Qt::AltModifier : Qt::NoModifier);
      QCoreApplication::sendEvent(&target, &e);
    }
  };
  Filter full(&commands), bare(nullptr);
  target.installEventFilter(&full);
  double ours = Best(7, press);
  target.removeEventFilter(&full);
  target.installEventFilter(&bare);
  double peer = Best(7, press);
  std::filesystem::remove_all(dir);
  std::printf("%d key presses: %.3f ms through the command table (%d commands ran), %.3f ms bare\n", kPresses,
              ours, host.runs, peer);
  std::printf("key handling vs bare event filter: %.2f\n", ours / peer);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): before any thread
  QApplication app(argc, argv);
  return Run();
}
