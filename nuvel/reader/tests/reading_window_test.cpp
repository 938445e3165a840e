// The reading window as a whole: start-up's navigation window (its stand-in picks the first
// paper), message 9917, the state machine opening the saved head page, and the page on the
// client panel as a screenshot against pdftoppm at the view's zoom; the next part that cannot be
// fetched.
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/message_dialog_view.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/navigation_host.h"
#include "nuvel/reader/page_display.h"
#include "nuvel/reader/state_machine.h"
#include "nuvel/reader/tests/fake_core_papers.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/page_compare.h"
#include "nuvel/reader/tests/startup_fixture.h"
#include "nuvel/widgets/png_button.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/test_files.h"

namespace {

// Pages demo1.pdf .. demo<count>.pdf in the sandbox's folder "pages"; false when they could not be made.
bool MakeDemoPages(const morvex::test::Sandbox& sandbox, int count) {
  return morvex::test::RunCommand({"/usr/bin/python3",
                                   morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
                                   sandbox.Path("pages").string() + "/", std::to_string(count)})
             .exitCode == 0;
}

// Set before the reader starts any thread, removed after the form (and its threads) ended.
// NOLINTBEGIN(concurrency-mt-unsafe)
struct OpenFirstPaper {
  OpenFirstPaper() { setenv(kOpenFirstPaperVariable, "1", 1); }
  ~OpenFirstPaper() { unsetenv(kOpenFirstPaperVariable); }
};
// NOLINTEND(concurrency-mt-unsafe)

// The reader with the real renderer over the papers of the test's FakePaperCore.
constexpr const char* kReadingSettings = "[CFGSYSTEM]\r\nMaxPaneScale=3\r\n";
TForm1::CoreLoader PaperCoreLoader() {
  return [](TCoreProxy& core) {
    core.BindFunctions(FakePaperCore::Functions());
    return true;
  };
}

TEST_F(StartupTest, NavigationOpensTheFirstPaperOnThePanelAsPdftoppmDrawsIt) {
  ASSERT_TRUE(MakeDemoPages(sandbox_, 1));
  const std::string page = sandbox_.Path("pages/demo1.pdf").string();
  FakePaperCore papers;
  papers.papers = {{7, {{1, 10, "", GbkPath(page)}}}};  // the core names files in GBK
  OpenFirstPaper openFirstPaper;
  auto form = StartedForm(kReadingSettings, DECODER_LIBRARY, PaperCoreLoader());
  form->resize(900, 700);
  form->show();
  // The window's request waits in the queue until the loop runs, as after start-up.
  EXPECT_EQ(form->StateMachine()->CurPaperID(), -1);
  for (int i = 0; i < 200 && form->StateMachine()->CurPaperID() != 7; ++i) ProcessMessages();
  ASSERT_EQ(form->StateMachine()->CurPaperID(), 7);
  EXPECT_TRUE(form->ReadingStarted());
  EXPECT_TRUE(form->StateMachine()->ReadingButtonsEnabled());
  EXPECT_EQ(form->StateMachine()->Mode(), 1);

  TPageDisplay* view = form->PageDisplay();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->ViewMode(), 1);
  EXPECT_EQ(view->PanelWidth(), form->Panel()->width());
  const QImage shot = form->Panel()->grab().toImage();
  shot.save("nuvel_page_view.png");
  ASSERT_EQ(shot.size(), QSize(view->PanelWidth(), view->PanelHeight()));
  const int w = int(int64_t(view->Zoom()) * 595 / 1000), h = int(double(view->Zoom()) * 841 / 1000);
  const QImage ref = PdftoppmPicture(page, w, h, sandbox_.Path("ref").string());
  ASSERT_FALSE(ref.isNull());
  const PageDifference d = ComparePages(shot, ref, std::min(w, shot.width()), std::min(h, shot.height()));
  EXPECT_LT(d.mean, 0.5);
  EXPECT_LT(d.off, d.pixels / 1000);

  // Scrolled by the page keys, the panel shows what pdftoppm has further down.
  form->StateMachine()->OnCommonDownKey(TStateMachine::kPageDown, false, false);
  const int y = view->PosY();
  ASSERT_GT(y, 0);
  const QImage scrolled = form->Panel()->grab().toImage();
  const QImage below = ref.copy(0, y, w, ref.height() - y);
  const PageDifference s = ComparePages(scrolled, below, std::min(w, scrolled.width()),
                                        std::min(below.height(), scrolled.height()));
  EXPECT_LT(s.mean, 0.5);
  EXPECT_LT(s.off, s.pixels / 1000);

  // A smaller window: the panel's image follows its size and the page is drawn again.
  form->resize(600, 400);
  ProcessMessages();
  const QImage smaller = form->Panel()->grab().toImage();
  ASSERT_EQ(smaller.size(), form->Panel()->size());
  EXPECT_EQ(QSize(view->PanelWidth(), view->PanelHeight()), form->Panel()->size());
  const PageDifference r = ComparePages(smaller, below, smaller.width(), smaller.height());
  EXPECT_LT(r.mean, 0.5);
  form.reset();
}

// 下一版 onto a part that cannot be fetched: the part shown stays on screen and stays the current
// one, the progress dialog says that the page could not be fetched, and the next 下一版 asks for
// that part again instead of stepping over it.
TEST_F(StartupTest, NextPartThatCannotBeFetchedLeavesThePartShownCurrent) {
  ASSERT_TRUE(MakeDemoPages(sandbox_, 4));
  auto page = [&](int n) { return GbkPath(sandbox_.Path("pages/demo" + std::to_string(n) + ".pdf")); };
  FakePaperCore papers;
  // The third part lies on a port nothing listens on.
  papers.papers = {{7,
                    {{1, 10, "", page(1)},
                     {2, 10, "", page(2)},
                     {3, 7, "http://127.0.0.1:1/p/3.pdf", ""},
                     {4, 10, "", page(4)}}}};
  OpenFirstPaper openFirstPaper;
  auto form = StartedForm(kReadingSettings, DECODER_LIBRARY, PaperCoreLoader());
  form->resize(900, 700);
  form->show();
  TStateMachine& machine = *form->StateMachine();
  for (int i = 0; i < 200 && machine.CurPaperID() != 7; ++i) ProcessMessages();
  ASSERT_EQ(machine.CurPartID(), 1);
  QAbstractButton& next = *form->Controls()->btnNext;
  next.click();
  ASSERT_EQ(machine.CurPartID(), 2);
  const QImage part2 = form->Panel()->grab().toImage();

  const TfmMessage& dialog = *form->MessageDialog();
  auto failureShown = [&] {
    return dialog.Visible() && dialog.GetStatus() == "服务器忙，下载超时 ,请阅读其它报纸！";
  };
  auto attempts = [&] { return papers.Count("SetPartState 7 3 9"); };
  next.click();
  EXPECT_EQ(attempts(), 1);
  for (int i = 0; i < 2000 && !failureShown(); ++i) {
    ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(failureShown()) << dialog.GetStatus();
  EXPECT_EQ(papers.State(7, 3), 7) << "to be fetched again";
  EXPECT_EQ(machine.CurPaperID(), 7);
  EXPECT_EQ(machine.CurPartID(), 2);
  EXPECT_EQ(form->Panel()->grab().toImage(), part2) << "part 2 stays on screen";
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* view = dynamic_cast<TfmMessageView*>(w); view && view->isVisible()) {
      view->grab().save("nuvel_next_part_failed_dialog.png");
      EXPECT_EQ(view->lblMessage->text(), QString::fromUtf8("服务器忙，下载超时 ,请阅读其它报纸！"));
    }
  form->grab().save("nuvel_next_part_failed.png");

  // Once the waiting has ended, 下一版 asks for part 3 again; part 4 is not reached past it.
  for (int i = 0; i < 2000 && machine.CurSubState() != 0; ++i) ProcessMessages();
  next.click();
  EXPECT_EQ(attempts(), 2);
  for (int i = 0; i < 2000 && papers.State(7, 3) != 7; ++i) {
    ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessMessages();
  EXPECT_EQ(machine.CurPartID(), 2);
  form.reset();
}

}  // namespace
