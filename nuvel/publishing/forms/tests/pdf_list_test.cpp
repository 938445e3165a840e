// The page list's edits offscreen: captions, delete, moves, titles, sorting, and random edit
// sequences that must keep the publish's items numbered 1..n in row order with the annexes on
// their pages.
#include "nuvel/publishing/forms/pdf_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <random>

#include "nuvel/publishing/forms/content_window.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "testing/temp_folder.h"

using publishing::TContentPublish;
using publishing::TPublishItem;

namespace {

// Records what the list asks of the content window: opened file names and current parts are
// appended in call order, so back() is the latest. The other overrides do nothing, and LeftPanel
// gives null.
class PageWindow : public TContentWindow {
 public:
  QWidget* LeftPanel() override { return nullptr; }
  void SetLeftPanelWidth(int) override {}
  void ShowContentButtons(bool) override {}
  void SetViewMode(int) override {}
  bool OpenPdfFile(const std::string& path) override {
    // Only the file name is kept, since the full path would contain the test's temp folder; checks
    // can then compare with plain "03.pdf".
    opened.push_back(std::filesystem::path(path).filename().string());
    return true;
  }
  void SetCurrentPart(int32_t, int32_t part) override { parts.push_back(part); }
  void FitToWidth(bool) override {}
  std::vector<std::string> opened;
  std::vector<int32_t> parts;
};

// Annexes that follow their pages as the reader's annex manager does.
class AnnexHost : public publishing::test::FakePublishHost {
 public:
  // newPartOf maps an annex's present part to its new one. A value of 0 drops the annex, and a
  // part that is not in the map stays as it is. Each annex is looked up once by its old number, so
  // a swap such as 1 to 2 and 2 to 1 cannot chain.
  void MovePageAnnexes(const std::map<int32_t, int32_t>& newPartOf) override {
    std::vector<publishing::TPublishAnnex> kept;
    for (auto& a : annexes) {
      const auto m = newPartOf.find(a.partID);
      if (m != newPartOf.end()) {
        if (m->second == 0) continue;
        a.partID = m->second;
      }
      kept.push_back(a);
    }
    annexes = kept;
  }
};

class PageList : public ::testing::Test {
 protected:
  // Rebuilds the publish with parts 1..pages and loads it into the list. Items are cleared first
  // so that one test can call this repeatedly, but the host's annexes are left alone and must be
  // reset by the test.
  void Make(int pages, const char* mainType = "1") {
    publish_.FTemplate.strMainType = mainType;
    publish_.FTemplate.LocalDir = dir_.Root().string();
    publish_.FItems.clear();
    for (int i = 1; i <= pages; ++i) {
      auto item = std::make_unique<TPublishItem>();
      // Padded to two digits whatever the page count: 3 gives 03.pdf and 12 gives 12.pdf. The
      // captions, in contrast, pad by the number of pages.
      item->FFileName = QString("%1.pdf").arg(i, 2, 10, QChar('0')).toStdString();
      item->FPartID = i;
      dir_.WriteFile(item->FFileName, "%PDF-1.4\n");
      publish_.FItems.push_back(std::move(item));
    }
    list_.LoadFromPublish(&publish_);
  }
  QStringList Captions() {
    QStringList out;
    for (int i = 0; i < list_.ListView1()->topLevelItemCount(); ++i)
      out << list_.ListView1()->topLevelItem(i)->text(0);
    return out;
  }
  QStringList Files() {
    QStringList out;
    for (int i = 0; i < list_.ListView1()->topLevelItemCount(); ++i)
      out << list_.ListView1()->topLevelItem(i)->text(1);
    return out;
  }
  std::vector<std::string> ItemFiles() {
    std::vector<std::string> out;
    for (auto& i : publish_.FItems) out.push_back(i->FFileName);
    return out;
  }
  // Rows count from 0 while parts count from 1, so Select(1) picks the page with part 2.
  void Select(int row) { list_.ListView1()->setCurrentItem(list_.ListView1()->topLevelItem(row)); }
  // Rows and items agree, numbered 1..n.
  void ExpectConsistent() {
    // The sizes must agree before the loop, which dereferences a row for each item. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(static_cast<size_t>(list_.ListView1()->topLevelItemCount()), publish_.FItems.size());
    for (size_t i = 0; i < publish_.FItems.size(); ++i) {
      EXPECT_EQ(publish_.FItems[i]->FPartID, static_cast<int32_t>(i + 1));
      EXPECT_EQ(list_.ListView1()->topLevelItem(static_cast<int>(i))->text(1).toStdString(),
                publish_.FItems[i]->FFileName);
    }
  }

  morvex::test::TempFolder dir_{"pagelist"};
  AnnexHost host_;
  TContentPublish publish_{host_};
  PageWindow window_;
  // Declared last and so destroyed first: the list was built on window_ and was given a pointer to
  // publish_, and both must outlive it.
  TfrmPdfList list_{window_};
};

TEST_F(PageList, CaptionsCountAndTitles) {
  // The number is as wide as the page count: 12 pages start at 01, 9 pages at 1. Main type "1"
  // counts in 版 and "2" in 页.
  struct Case {
    int pages;
    const char* type;
    const char* first;
    const char* last;
    const char* count;
  } cases[] = {
      {12, "1", "第01版", "第12版", "待上传列表 共12版"},
      {12, "2", "第01页", "第12页", "待上传列表 共12页"},
      {9, "1", "第1版", "第9版", "待上传列表 共9版"},
      {0, "1", nullptr, nullptr, "待上传列表 共0版"},
  };
  for (const Case& c : cases) {
    Make(c.pages, c.type);
    const QStringList captions = Captions();
    // Stops before front() and back() if rows are missing. With no pages the expected captions are
    // null and those two checks are skipped.
    ASSERT_EQ(captions.size(), c.pages);
    if (c.first) {
      EXPECT_EQ(captions.front(), c.first);
      EXPECT_EQ(captions.back(), c.last);
    }
    EXPECT_EQ(list_.CountLabel()->text(), c.count);
  }
  Make(3);
  Select(1);
  EXPECT_TRUE(list_.ListView1Edited(list_.ListView1()->topLevelItem(1), "要闻"));
  EXPECT_EQ(publish_.FItems[1]->FTitle, "要闻");
  EXPECT_EQ(Captions(), (QStringList{"第1版", "要闻", "第3版"}));
  // A title the file cannot hold keeps the old one: 128 two-byte characters are 256 bytes.
  std::vector<QString> said;
  list_.ShowMessage = [&](const QString& m) { said.push_back(m); };
  EXPECT_FALSE(list_.ListView1Edited(list_.ListView1()->topLevelItem(1), QString(128, QChar(0x4E2D))));
  // 127 characters take 254 bytes and still fit, one character below the refused 128. This call
  // succeeds and adds no message, so the two refusals around it account for both entries in said.
  EXPECT_TRUE(list_.ListView1Edited(list_.ListView1()->topLevelItem(2), QString(127, QChar(0x4E2D))));
  EXPECT_FALSE(list_.ListView1Edited(list_.ListView1()->topLevelItem(0), "\xF0\x9F\x98\x80"));  // no GBK form
  EXPECT_EQ(said.size(), 2u);
  EXPECT_EQ(publish_.FItems[1]->FTitle, "要闻");
  // An emptied title shows the number again.
  EXPECT_TRUE(list_.ListView1Edited(list_.ListView1()->topLevelItem(1), ""));
  EXPECT_EQ(Captions()[1], "第2版");
  // F2 starts editing the selected row.
  list_.show();
  Select(0);
  QTest::keyClick(list_.ListView1(), Qt::Key_F2);
  EXPECT_NE(list_.ListView1()->findChild<QLineEdit*>(), nullptr);
}

TEST_F(PageList, DeleteOpensTheFollowingRowAndRenumbers) {
  Make(5);
  // The fifth value is the part, so the annexes sit on pages 2, 3 and 5.
  host_.annexes = {
      {"a.swf", 0, "", 0, 2, nullptr}, {"b.swf", 0, "", 0, 3, nullptr}, {"c.swf", 0, "", 0, 5, nullptr}};
  Select(1);
  list_.miDeleteClick();
  // Page 3 slides into the deleted row, so its file is opened under the new part 2, not under 3.
  EXPECT_EQ(window_.opened.back(), "03.pdf");
  EXPECT_EQ(window_.parts.back(), 2);
  EXPECT_EQ(list_.ListView1()->currentItem()->text(1), "03.pdf");
  EXPECT_EQ(Captions(), (QStringList{"第1版", "第2版", "第3版", "第4版"}));
  EXPECT_EQ(list_.CountLabel()->text(), "待上传列表 共4版");
  ExpectConsistent();
  // The deleted page's annex went with it; the others moved up with their pages.
  ASSERT_EQ(host_.annexes.size(), 2u);
  EXPECT_EQ(host_.annexes[0].partID, 2);
  EXPECT_EQ(host_.annexes[1].partID, 4);
  Select(3);
  list_.miDeleteClick();
  // The rows were 01, 03, 04 and 05, and row 3 was the last. With no row following, the one before
  // it is opened.
  EXPECT_EQ(window_.opened.back(), "04.pdf");
  EXPECT_EQ(list_.ListView1()->currentItem()->text(1), "04.pdf");
  // Nothing selected, nothing deleted.
  list_.ListView1()->clearSelection();
  // In Qt, clearSelection leaves the current item in place, so the command has to go by the
  // selection; going by the current item would delete 04.pdf here.
  list_.miDeleteClick();
  EXPECT_EQ(publish_.FItems.size(), 3u);
}

TEST_F(PageList, MovesReorderTheItemsAndStopAtTheEnds) {
  Make(4);
  host_.annexes = {{"a.swf", 0, "", 0, 1, nullptr}};
  Select(0);
  list_.miMoveUpClick();
  EXPECT_EQ(ItemFiles(), (std::vector<std::string>{"01.pdf", "02.pdf", "03.pdf", "04.pdf"}));
  // The moved row stays selected, so the second call carries the same page on, from row 0 to row
  // 2, and its annex from part 1 to part 3.
  list_.miMoveDownClick();
  list_.miMoveDownClick();
  EXPECT_EQ(ItemFiles(), (std::vector<std::string>{"02.pdf", "03.pdf", "01.pdf", "04.pdf"}));
  EXPECT_EQ(list_.ListView1()->currentItem()->text(1), "01.pdf");
  EXPECT_EQ(host_.annexes[0].partID, 3);
  ExpectConsistent();
  Select(3);
  list_.miMoveDownClick();
  EXPECT_EQ(ItemFiles(), (std::vector<std::string>{"02.pdf", "03.pdf", "01.pdf", "04.pdf"}));
  // Move, delete, move: no id 0, no gaps.
  Select(0);
  // From 02, 03, 01, 04 the move gives 03, 02, 01, 04, the delete 02, 01, 04, and the last move
  // 02, 04, 01. Each step works on the numbers the step before left behind.
  list_.miMoveDownClick();
  Select(0);
  list_.miDeleteClick();
  Select(2);
  list_.miMoveUpClick();
  ExpectConsistent();
  // The menu's commands need a selected row.
  list_.ListView1()->clearSelection();
  list_.PopupMenu1Popup();
  for (QAction* a : list_.PopupMenu1()->actions()) EXPECT_FALSE(a->isEnabled());
  Select(0);
  list_.PopupMenu1Popup();
  for (QAction* a : list_.PopupMenu1()->actions()) EXPECT_TRUE(a->isEnabled());
}

TEST_F(PageList, SortByTitleIsChineseOrderAndStable) {
  Make(7);
  const char* titles[] = {"上海", "北京", "apple", "广州", "Banana", "北京", ""};
  for (int i = 0; i < 7; ++i) publish_.FItems[static_cast<size_t>(i)]->FTitle = titles[i];
  // The titles were written straight into the items, so the rows must be refreshed before the
  // sort.
  list_.RefreshCaption();
  list_.btnSortClick();
  // Han by reading (bei, di, guang, shang) before Latin, case aside; the two 北京 keep their
  // order; the untitled page sorts by its caption and is numbered anew.
  EXPECT_EQ(Captions(), (QStringList{"北京", "北京", "第3版", "广州", "上海", "apple", "Banana"}));
  // The file names show which page went where, which the captions cannot: the two 北京 are pages 2
  // and 6, in that order, and the untitled one is page 7.
  EXPECT_EQ(Files(), (QStringList{"02.pdf", "06.pdf", "07.pdf", "04.pdf", "01.pdf", "03.pdf", "05.pdf"}));
  ExpectConsistent();
}

TEST_F(PageList, RandomEditsKeepIdsAndAnnexesOnTheirPages) {
  // The fixed seed and plain remainders give the same edits on each run, so a failure can be
  // repeated.
  std::mt19937 random(20240101);
  for (int round = 0; round < 30; ++round) {
    const int pages = 1 + static_cast<int>(random() % 12);
    Make(pages);
    // One annex per page, named after the page's file.
    host_.annexes.clear();
    for (int p = 1; p <= pages; ++p)
      host_.annexes.push_back({publish_.FItems[static_cast<size_t>(p - 1)]->FFileName, 0, "", 0, p, nullptr});
    // Deletes may empty the publish before 20 steps are done; the loop must end then, because the
    // remainder by size() would divide by zero.
    for (int step = 0; step < 20 && !publish_.FItems.empty(); ++step) {
      Select(static_cast<int>(random() % publish_.FItems.size()));
      switch (random() % 4) {
        case 0:
          list_.miMoveUpClick();
          break;
        case 1:
          list_.miMoveDownClick();
          break;
        case 2:
          list_.miDeleteClick();
          break;
        default:
          // Just five different titles over up to 12 pages, so equal titles are common and the
          // sort has to cope with ties. The titled page need not be the selected one.
          publish_.FItems[random() % publish_.FItems.size()]->FTitle = std::to_string(random() % 5);
          list_.RefreshCaption();
          list_.btnSortClick();
          break;
      }
      ExpectConsistent();
      // The annex carries its page's file name, which no edit changes. Looking up the item by
      // partID must therefore find that same name, and equal counts show that a delete took
      // exactly one annex along.
      ASSERT_EQ(host_.annexes.size(), publish_.FItems.size());
      for (const auto& a : host_.annexes)
        EXPECT_EQ(publish_.FItems[static_cast<size_t>(a.partID - 1)]->FFileName, a.localFile);
    }
  }
}

TEST_F(PageList, Screenshot) {
  Make(12);
  publish_.FItems[0]->FTitle = "头版要闻";
  list_.RefreshCaption();
  list_.resize(253, 529);
  list_.show();
  const QImage shot = list_.grab().toImage();
  // QImage::save does not create folders; this call does, relative to the working directory, and
  // an existing folder is no error.
  std::filesystem::create_directories("screenshots");
  ASSERT_TRUE(shot.save("screenshots/page_list.png"));
  // The grab is in device pixels, so this equals the widget's size only at a device pixel ratio of
  // 1.
  EXPECT_EQ(shot.size(), QSize(253, 529));
}

}  // namespace
