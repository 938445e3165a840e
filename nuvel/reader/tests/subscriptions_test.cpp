// "Subscribes.dat": read tolerantly, written whole, at most 10 ids compared as numbers; the
// paper list's pages and the subscription dialog over a catalogue of the test's.
#include "nuvel/reader/subscriptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTreeWidgetItem>

#include "nuvel/reader/paper_list.h"
#include "nuvel/reader/subscription_dialog.h"
#include "nuvel/reader/tests/fake_paper_source.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
#include "testing/temp_folder.h"

namespace {

using morvex::test::TempFolder;

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (auto& l : lines) all += l + "|";
  return all;
}

TEST(Subscriptions, ReadsTolerantly) {
  struct C {
    const char* bytes;
    const char* lines;
  } cases[] = {
      {"", ""},         {"5\r\n7\r\n", "5|7|"},     {"5\n\n  7 \n\r\n9", "5|7|9|"},
      {"\r\n\r\n", ""}, {"abc\n12x\n", "abc|12x|"}, {std::string_view("3\0\n4", 4).data(), "3|"},
  };
  for (const C& c : cases) EXPECT_EQ(Lines(TSubscriptions::ParseLines(c.bytes)), c.lines) << c.bytes;
  int id = 0;
  EXPECT_TRUE(SubscriptionLineId(" 05 ", &id));
  EXPECT_EQ(id, 5);
  EXPECT_FALSE(SubscriptionLineId("12x", &id));
  EXPECT_FALSE(SubscriptionLineId("99999999999", &id));
  EXPECT_FALSE(SubscriptionLineId("", &id));
}

TEST(Subscriptions, AddAndRemoveKeepTheLimit) {
  TempFolder dir;
  const std::string file = GbkPath(dir.Path("Subscribes.dat"));
  EXPECT_EQ(AddSubscription(file, -1), -1);
  EXPECT_EQ(RemoveSubscription(file, -1), -1);
  EXPECT_EQ(RemoveSubscription(file, 5), 2);  // no file
  for (int id = 1; id <= 10; ++id) EXPECT_EQ(AddSubscription(file, id), 1) << id;
  const std::string ten = dir.ReadFile("Subscribes.dat");
  EXPECT_EQ(AddSubscription(file, 11), 0);
  EXPECT_EQ(AddSubscription(file, 3), 2);
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), ten);
  // Eleven lines written by hand: still full, not one more.
  dir.WriteFile("Subscribes.dat", ten + "12\r\n");
  EXPECT_EQ(AddSubscription(file, 13), 0);
  // Lines compare as numbers, and blank lines do not count.
  dir.WriteFile("Subscribes.dat", "05\n\n\n7\n");
  EXPECT_EQ(AddSubscription(file, 5), 2);
  EXPECT_EQ(RemoveSubscription(file, 5), 1);
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "7\r\n");
}

TEST(Subscriptions, AFailedWriteKeepsTheFile) {
  TempFolder dir;
  // A folder where the file should be, and a folder that does not exist: nothing replaced.
  dir.WriteFile("Subscribes.dat/keep", "x");
  EXPECT_EQ(AddSubscription(GbkPath(dir.Path("Subscribes.dat")), 6), kSubscriptionWriteFailed);
  EXPECT_EQ(dir.ReadFile("Subscribes.dat/keep"), "x");
  EXPECT_EQ(AddSubscription(GbkPath(dir.Path("missing/Subscribes.dat")), 6), kSubscriptionWriteFailed);
  if (::geteuid() == 0) return;  // root writes into a read-only folder
  dir.WriteFile("ro/Subscribes.dat", "5\r\n");
  const std::string folder = dir.Path("ro").string(), file = GbkPath(dir.Path("ro/Subscribes.dat"));
  ::chmod(folder.c_str(), 0555);
  EXPECT_EQ(AddSubscription(file, 6), kSubscriptionWriteFailed);
  EXPECT_EQ(RemoveSubscription(file, 5), kSubscriptionWriteFailed);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(dir.ReadFile("ro/Subscribes.dat"), "5\r\n");
}

struct ListFixture : ::testing::Test {
  TempFolder dir;
  std::string file = GbkPath(dir.Path("Subscribes.dat"));
  FakePaperSource source = FakePaperSource::Catalogue(10, 30);
  bool loggedIn = true;
  int current = -1;
  TPaperListLogic logic{source, file};
  ListFixture() {
    logic.LoggedIn = [this] { return loggedIn; };
    logic.CurrentPaper = [this] { return current; };
  }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (auto& r : logic.Rows()) ids.push_back(r.paperId);
    return ids;
  }
};

TEST_F(ListFixture, PagesOfEachKind) {
  logic.ShowList(2);
  EXPECT_EQ(logic.PageCount(), 2);
  EXPECT_EQ(logic.MagazineCount(), 30);
  ASSERT_EQ(logic.Rows().size(), 15u);
  EXPECT_EQ(logic.Rows().front().paperId, 2000);
  EXPECT_EQ(logic.Rows().front().number, "01");
  EXPECT_EQ(logic.PageLabel(), "第1页/共2页");
  EXPECT_FALSE(logic.PreviousEnabled());
  EXPECT_TRUE(logic.NextEnabled());
  EXPECT_TRUE(logic.FillPage(1, 2));
  EXPECT_EQ(logic.Rows().front().paperId, 2015);
  EXPECT_EQ(logic.Rows().back().paperId, 2029);
  EXPECT_EQ(logic.Rows().back().number, "30");
  EXPECT_FALSE(logic.NextEnabled());
  // One past the last page empties the list; further ones change nothing.
  EXPECT_TRUE(logic.FillPage(2, 2));
  EXPECT_TRUE(logic.Rows().empty());
  EXPECT_TRUE(logic.FillPage(0, 2));
  EXPECT_FALSE(logic.FillPage(3, 2));
  EXPECT_FALSE(logic.FillPage(-1, 2));
  EXPECT_EQ(logic.Rows().size(), 15u);
  logic.ShowList(1);
  EXPECT_EQ(logic.PageCount(), 1);
  EXPECT_EQ(logic.Rows().size(), 10u);
  EXPECT_EQ(logic.Rows().back().number, "10");
  logic.english = true;
  logic.ShowList(1);
  EXPECT_EQ(logic.PageLabel(), "Page :1  All:1");
}

TEST_F(ListFixture, PropertiesOfARow) {
  source.properties[{1000, 7}] = "晨报社";
  source.properties[{1000, 8}] = "1";
  source.properties[{1001, 8}] = "0";
  logic.ShowList(1);
  EXPECT_EQ(logic.Rows()[0].provider, "晨报社");
  EXPECT_EQ(logic.Rows()[0].status, "已签约");
  EXPECT_EQ(logic.Rows()[1].provider, "未知");
  EXPECT_EQ(logic.Rows()[1].status, "测试中");
  EXPECT_EQ(logic.Rows()[2].status, "未知");
  EXPECT_EQ(logic.Rows()[0].date, "2026-12-13");
}

TEST_F(ListFixture, TheCurrentPaperIsSelectedOnlyWhereItShows) {
  struct C {
    int current, kind, page;
    int selectedId;  // -1: none
  } cases[] = {
      {-1, 1, 0, 1000},    // nothing read yet: the first
      {1003, 1, 0, 1003},  // a paper on the papers' page
      {2017, 2, 1, 2017},  // a magazine on its second page
      {2017, 1, 0, 1000},  // a magazine while the papers show: the first paper
      {1003, 2, 0, 2000},  // a paper while the magazines show (i < P)
      {2017, 3, 0, -1},    // nothing subscribed
      {9999, 1, 0, 1000},  // not listed
  };
  for (const C& c : cases) {
    current = c.current;
    logic.ShowList(c.kind);
    EXPECT_EQ(logic.Page(), c.page) << c.current << " " << c.kind;
    const int sel = logic.Selected();
    EXPECT_EQ(sel < 0 ? -1 : logic.Rows()[sel].paperId, c.selectedId) << c.current << " " << c.kind;
  }
  // Subscribed, and on the subscribed page.
  dir.WriteFile("Subscribes.dat", "1001\r\n2017\r\n");
  current = 2017;
  logic.ShowList(3);
  ASSERT_EQ(logic.Selected(), 1);
}

TEST_F(ListFixture, FewerEntriesThanPapersGiveNoNegativeCount) {
  source.countByTypeOverride = 50;  // above T
  logic.ShowList(2);
  EXPECT_EQ(logic.PaperCount(), 40);
  EXPECT_EQ(logic.MagazineCount(), 0);
  EXPECT_EQ(logic.PageCount(), 0);
  EXPECT_TRUE(logic.Rows().empty());
  EXPECT_FALSE(logic.ReadFailed());
}

TEST_F(ListFixture, StaleSubscriptionsGoOnlyOnline) {
  dir.WriteFile("Subscribes.dat", "1005\r\n1007\r\n1005\r\n777\r\nabc\r\n2001\r\n");
  loggedIn = false;
  logic.ShowList(3);
  // Offline: repeats go in memory, nothing written, unknown ids kept.
  EXPECT_EQ(Lines(logic.Subscriptions()), "1005|1007|777|abc|2001|");
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "1005\r\n1007\r\n1005\r\n777\r\nabc\r\n2001\r\n");
  EXPECT_EQ(Ids(), (std::vector<int>{1005, 1007, 2001}));
  EXPECT_EQ(logic.Rows()[2].number, "3");  // five lines: one digit
  EXPECT_TRUE(logic.Rows()[0].marked);
  // Online, with a catalogue: stale ones and non-numbers go, and the file is written.
  loggedIn = true;
  logic.ShowList(3);
  EXPECT_EQ(Lines(logic.Subscriptions()), "1005|1007|2001|");
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "1005\r\n1007\r\n2001\r\n");
  // Online with an empty catalogue (not yet listed): nothing goes.
  dir.WriteFile("Subscribes.dat", "5\r\n7\r\n5\r\n");
  source.papers.clear();
  logic.ShowList(3);
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "5\r\n7\r\n5\r\n");
  EXPECT_EQ(Lines(logic.Subscriptions()), "5|7|");
}

TEST_F(ListFixture, ReadFailureOnlyForANonEmptyRange) {
  logic.ShowList(3);
  EXPECT_FALSE(logic.ReadFailed());
  source.unreadable = true;
  logic.ShowList(1);
  EXPECT_TRUE(logic.ReadFailed());
}

TEST_F(ListFixture, FrameSubscribesAndUnsubscribes) {
  MessageBoxRecorder boxes;
  TfrmePaperLst frame(source, file);
  frame.Logic().LoggedIn = [] { return true; };
  frame.ShowList(1);
  ASSERT_EQ(frame.LstPaperName->topLevelItemCount(), 10);
  EXPECT_TRUE(frame.btnBook->isVisibleTo(&frame));
  EXPECT_FALSE(frame.btnSet->isVisibleTo(&frame));
  frame.LstPaperName->setCurrentItem(frame.LstPaperName->topLevelItem(2));
  frame.btnBook->click();
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "1002\r\n");
  EXPECT_EQ(boxes.Take(), std::vector<QString>{QString::fromUtf8("《日报2》订阅成功！")});
  EXPECT_FALSE(frame.LstPaperName->topLevelItem(2)->icon(0).isNull());
  frame.LstPaperName->setCurrentItem(frame.LstPaperName->topLevelItem(2));
  frame.btnBook->click();
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "");
  EXPECT_EQ(boxes.Take(), std::vector<QString>{QString::fromUtf8("《日报2》取消订阅成功！")});
  // The eleventh.
  dir.WriteFile("Subscribes.dat", "2000\n2001\n2002\n2003\n2004\n2005\n2006\n2007\n2008\n2009\n");
  frame.ShowList(1);
  frame.LstPaperName->setCurrentItem(frame.LstPaperName->topLevelItem(0));
  frame.btnBook->click();
  EXPECT_EQ(boxes.Take(), std::vector<QString>{QString::fromUtf8(kSubscriptionsFullText)});
  // Opening: not while a page is awaited.
  std::vector<int> opened;
  bool waiting = true;
  frame.Waiting = [&] { return waiting; };
  frame.OnOpenPaper = [&](int id) { opened.push_back(id); };
  frame.OpenSelected();
  waiting = false;
  frame.OpenSelected();
  EXPECT_EQ(opened, std::vector<int>{1000});
  // The subscribed view: the dialog's button instead of the book button, no box when empty.
  frame.ShowList(3);
  EXPECT_TRUE(frame.btnSet->isVisibleTo(&frame));
  EXPECT_FALSE(frame.btnBook->isVisibleTo(&frame));
  EXPECT_EQ(frame.LstPaperName->topLevelItemCount(), 10);
  EXPECT_TRUE(boxes.Take().empty());
}

// Paging keeps the list's items: each shows its row of the new page, on the screen as well,
// the selection follows the page, and a page reached by paging looks as the same page shown
// afresh.
TEST_F(ListFixture, FramePagesOnTheSameItems) {
  source = FakePaperSource::Catalogue(50, 0);
  dir.WriteFile("Subscribes.dat", "1016\r\n");
  TfrmePaperLst paged(source, file);
  paged.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&paged));
  paged.ShowList(1);
  ASSERT_EQ(paged.LstPaperName->topLevelItemCount(), 15);
  QTreeWidgetItem* first = paged.LstPaperName->topLevelItem(0);
  const int rowHeight = paged.LstPaperName->visualItemRect(first).height();
  paged.btnNextPage->click();
  ASSERT_EQ(paged.LstPaperName->topLevelItemCount(), 15);
  EXPECT_EQ(paged.LstPaperName->topLevelItem(0), first);
  EXPECT_EQ(first->text(1), "16");
  EXPECT_EQ(first->text(2), QString::fromUtf8("日报15"));
  EXPECT_EQ(first->data(0, Qt::UserRole).toInt(), 1015);
  EXPECT_TRUE(first->icon(0).isNull());
  EXPECT_FALSE(paged.LstPaperName->topLevelItem(1)->icon(0).isNull());  // 1016 is subscribed
  EXPECT_EQ(paged.LstPaperName->currentItem(), paged.LstPaperName->topLevelItem(14));
  EXPECT_TRUE(paged.LstPaperName->topLevelItem(14)->isSelected());
  EXPECT_EQ(paged.Logic().Selected(), 14);
  QApplication::processEvents();
  // Onwards: the same row selected, as many rows; only the texts change, on the screen too.
  paged.LstPaperName->clearFocus();  // the focus frame of the window shown aside
  QApplication::processEvents();
  paged.btnNextPage->click();
  QApplication::processEvents();
  const QImage shot = paged.grab().toImage();
  shot.save("nuvel_paper_list_paged.png");
  EXPECT_EQ(paged.screen()->grabWindow(paged.winId()).toImage().convertToFormat(shot.format()), shot);
  TfrmePaperLst fresh(source, file);
  fresh.Logic().CurrentPaper = [] { return 1044; };  // its page and row, as paging left them
  fresh.ShowList(1);
  EXPECT_EQ(shot, fresh.grab().toImage());
  // The row the user picks is the page's selection; paging back selects the first row.
  paged.LstPaperName->setCurrentItem(paged.LstPaperName->topLevelItem(3));
  EXPECT_EQ(paged.Logic().Selected(), 3);
  paged.btnPreviousPage->click();
  EXPECT_EQ(first->text(2), QString::fromUtf8("日报15"));
  EXPECT_EQ(paged.Logic().Selected(), 0);
  EXPECT_TRUE(first->isSelected());
  EXPECT_FALSE(paged.LstPaperName->topLevelItem(3)->isSelected());
  // The last page has fewer rows, the list fewer items.
  paged.btnLastPage->click();
  ASSERT_EQ(paged.LstPaperName->topLevelItemCount(), 5);
  EXPECT_EQ(paged.LstPaperName->topLevelItem(4)->text(2), QString::fromUtf8("日报49"));
  // Another font: the rows are measured again.
  QFont big = paged.font();
  big.setPointSize(big.pointSize() * 2);
  paged.setFont(big);
  paged.btnPreviousPage->click();
  ASSERT_EQ(paged.LstPaperName->topLevelItemCount(), 15);
  EXPECT_GT(paged.LstPaperName->visualItemRect(first).height(), rowHeight);
}

TEST_F(ListFixture, DialogArrangesAndWrites) {
  MessageBoxRecorder boxes;
  source = FakePaperSource::Catalogue(45, 25);
  // 777 is not listed now (offline): it stays, shown by its number.
  dir.WriteFile("Subscribes.dat", "1001\r\n777\r\n1001\r\nx\r\n");
  TfrmProgram dialog(source, file);
  EXPECT_EQ(dialog.ProgramIds(), (std::vector<int>{1001, 777}));
  EXPECT_EQ(dialog.lsvProgram->topLevelItem(1)->text(0), "777");
  EXPECT_EQ(dialog.lblPageIndex->text(), "1/3");
  EXPECT_EQ(dialog.lsvPaper->topLevelItemCount(), 20);
  // Paging the magazines changes only their list and label.
  dialog.ViewMagazines(true);
  EXPECT_EQ(dialog.lblPageIndex->text(), "1/2");
  dialog.btnNextPageClick();
  EXPECT_EQ(dialog.lblPageIndex->text(), "2/2");
  EXPECT_EQ(dialog.lsvMagazine->topLevelItemCount(), 5);
  EXPECT_FALSE(dialog.btnNextPage->isEnabled());
  EXPECT_EQ(dialog.PaperPage(), 1);
  EXPECT_EQ(dialog.lsvPaper->topLevelItem(0)->text(0), QString::fromUtf8("日报0"));
  dialog.ViewMagazines(false);
  EXPECT_EQ(dialog.lblPageIndex->text(), "1/3");
  dialog.btnLastPageClick();
  EXPECT_EQ(dialog.lblPageIndex->text(), "3/3");
  EXPECT_EQ(dialog.lsvPaper->topLevelItemCount(), 5);
  dialog.btnFirstPageClick();
  // Add up to ten; the eleventh gets the box; a listed one is only selected.
  for (int i = 0; i < 10; ++i) {
    dialog.lsvPaper->setCurrentItem(dialog.lsvPaper->topLevelItem(i));
    dialog.AddProgram();
  }
  EXPECT_EQ(dialog.ProgramIds().size(), 10u);
  EXPECT_EQ(boxes.Take(), std::vector<QString>{QString::fromUtf8(kProgramFullText)});
  dialog.lsvProgram->setCurrentItem(dialog.lsvProgram->topLevelItem(2));
  dialog.MoveUp();
  dialog.MoveUp();
  dialog.MoveUp();  // stays first
  EXPECT_EQ(dialog.ProgramIds()[0], 1000);
  dialog.lsvProgram->setCurrentItem(dialog.lsvProgram->topLevelItem(9));
  dialog.MoveDown();  // stays last
  dialog.DeleteProgram();
  EXPECT_EQ(dialog.lsvProgram->currentItem(), dialog.lsvProgram->topLevelItem(8));
  dialog.lsvProgram->setCurrentItem(dialog.lsvProgram->topLevelItem(1));
  dialog.MoveDown();
  const std::vector<int> arranged = {1000, 777, 1001, 1002, 1003, 1004, 1005, 1006, 1007};
  EXPECT_EQ(dialog.ProgramIds(), arranged);
  dialog.grab().save("nuvel_subscription_dialog.png");
  // Cancel writes nothing; OK writes the list in its order.
  dialog.btnCancel->click();
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"), "1001\r\n777\r\n1001\r\nx\r\n");
  dialog.btnOk->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dir.ReadFile("Subscribes.dat"),
            "1000\r\n777\r\n1001\r\n1002\r\n1003\r\n1004\r\n1005\r\n1006\r\n1007\r\n");
}

}  // namespace
