// The page index's layout and paging, and the past-issue pickers' years and issues.
#include "nuvel/reader/page_index.h"

#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QLabel>
#include <QTreeWidgetItem>

#include "nuvel/reader/past_issues.h"
#include "nuvel/reader/tests/fake_paper_source.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
#include "testing/virtual_clock.h"

namespace {

// Checks the page index from its pure layout functions up to the live window, then the dialogs for
// choosing a past issue. The index keeps one record per part but shows 30 at a time, so a label
// widget is reused by the record 30 places later. Part numbers passed to SelectPart and OnOpenPart
// count from 1, while records, pages and LabelWidget count from 0. The past-issue test runs on a
// virtual clock and a fake source, so its years and issues are fixed.
TEST(PageIndex, LabelPositionsAndTexts) {
  EXPECT_EQ(PartLabelPosition(0), QPoint(16, 32));
  // Rows are 18 pixels apart from y 32, so the 15th label stands at 14 * 18 + 32 = 284; the next
  // one starts the second column at x 266.
  EXPECT_EQ(PartLabelPosition(14), QPoint(16, 14 * 18 + 32));
  EXPECT_EQ(PartLabelPosition(15), QPoint(266, 32));
  EXPECT_EQ(PartLabelPosition(29), QPoint(266, 14 * 18 + 32));
  EXPECT_EQ(PartLabelPosition(30), QPoint(16, 32));  // part 31: where part 1 stands
  EXPECT_EQ(PartLabelText(true, 3, "第3版 要闻"), "第3版 要闻");
  // The number is padded with spaces to three places, so 3 gets two spaces and 12 gets one. The
  // name in the case above already carries its own number and is kept as it is.
  EXPECT_EQ(PartLabelText(true, 3, "要闻"), "第  3版      要闻");
  EXPECT_EQ(PartLabelText(false, 12, "要闻"), "第 12页");
}

// One selection and the state it must lead to. The selection counts from 1 but page and red from
// 0: part 31 is record 30, and 30 / 30 gives page 1.
struct IndexCase {
  int parts, select;
  int page;             // 0-based page shown
  const char* label;    // lblPageIndex
  int visible;          // labels shown
  int red;              // 0-based record shown red, -1 none
  bool next, previous;  // buttons enabled
};

TEST(PageIndex, SelectsAndPagesWithinRange) {
  const IndexCase cases[] = {
      {31, 31, 1, "2/2", 1, 30, false, true},  // part 31 alone on the second page
      {31, 30, 0, "1/2", 30, 29, true, false},  {31, 1, 0, "1/2", 30, 0, true, false},
      {31, 0, 0, "1/2", 30, 0, true, false},   // below 1: the first label
      {31, 99, 1, "2/2", 1, -1, false, true},  // above the count: last page, none red
      {0, 1, 0, "1/0", 0, -1, false, false},   // no parts: no page -1
      {30, 30, 0, "1/1", 30, 29, false, false},
  };
  for (const IndexCase& c : cases) {
    TfrmPaperIndex index;
    index.SetPartCount(c.parts);
    for (int i = 0; i < c.parts; ++i) index.SetLabel(i, PartLabelText(false, i + 1, ""));
    index.SelectPart(c.select);
    const std::string what = std::to_string(c.parts) + "/" + std::to_string(c.select);
    EXPECT_EQ(index.Page(), c.page) << what;
    EXPECT_EQ(index.lblPageIndex->text(), c.label) << what;
    int visible = 0, red = -1;
    for (int i = 0; i < c.parts; ++i) {
      QLabel* l = index.LabelWidget(i);
      // A record on another page may have no widget, hence the null check. QWidget::isVisible is
      // false for a label inside a hidden window, so the counts also need the index itself to be
      // shown.
      if (l && l->isVisible()) {
        ++visible;
        EXPECT_EQ(l->pos(), PartLabelPosition(i)) << what;
      }
      // The colour is read from the records, not the widgets, so a red record on a page not shown
      // would be found too.
      if (index.Labels()[i].colour == TfrmPaperIndex::kCurrent) red = i;
    }
    EXPECT_EQ(visible, c.visible) << what;
    EXPECT_EQ(red, c.red) << what;
    EXPECT_EQ(index.btnNextPage->isEnabled(), c.next) << what;
    EXPECT_EQ(index.btnPreviousPage->isEnabled(), c.previous) << what;
  }
}

// Follows 65 parts over three pages of 30, 30 and 5, checking that hover and selection colours
// belong to the record and not to the widget.
TEST(PageIndex, HoverPagingAndOpening) {
  TfrmPaperIndex index;
  index.SetPartCount(65);
  for (int i = 0; i < 65; ++i) index.SetLabel(i, PartLabelText(true, i + 1, "版面"));
  index.SetBuiltFor(7);
  // Both the paper and the part count must match, so a changed count makes the index count as not
  // built.
  EXPECT_TRUE(index.BuiltFor(7, 65));
  EXPECT_FALSE(index.BuiltFor(7, 66));
  EXPECT_FALSE(index.BuiltFor(8, 65));
  index.lblPaperName->setText(QString::fromUtf8("晨星日报 2026-12-13"));
  index.SelectPart(2);
  // Hovering over record 3 while record 1 is selected puts both special colours into the saved
  // picture.
  index.LabelEnter(3);
  const QImage shot = index.grab().toImage();
  shot.save("nuvel_page_index.png");
  EXPECT_EQ(shot.size(), QSize(508, 360));
  index.LabelLeave(3);
  index.LabelEnter(1);
  EXPECT_EQ(index.Labels()[1].colour, TfrmPaperIndex::kHover);
  index.LabelLeave(1);
  // Leaving the selected record must bring back the current colour, not the normal one.
  EXPECT_EQ(index.Labels()[1].colour, TfrmPaperIndex::kCurrent);
  index.LabelEnter(4);
  index.LabelLeave(4);
  EXPECT_EQ(index.Labels()[4].colour, TfrmPaperIndex::kNormal);
  // The label widgets show the next page's records in the same places: texts and colours of
  // those records, not of the ones there before.
  auto colour = [&](int i) {
    // QRgb keeps alpha in its top byte; the mask drops it so the value compares with the plain RGB
    // constants.
    return index.LabelWidget(i)->palette().color(QPalette::WindowText).rgb() & 0xFFFFFFu;
  };
  EXPECT_EQ(colour(1), TfrmPaperIndex::kCurrent);
  EXPECT_EQ(colour(4), TfrmPaperIndex::kNormal);
  QLabel* place = index.LabelWidget(1);
  index.btnNextPage->click();
  // Record 31 is 30 + 1, so it takes over the widget that record 1 had on the first page.
  EXPECT_EQ(index.LabelWidget(31), place);
  EXPECT_EQ(colour(31), TfrmPaperIndex::kNormal);
  EXPECT_EQ(place->text(), QString::fromUtf8("第 32版      版面"));
  EXPECT_EQ(place->toolTip(), place->text());
  index.SetLabel(31, "第32版 副刊");  // a record changed while shown
  EXPECT_EQ(place->text(), QString::fromUtf8("第32版 副刊"));
  index.btnFirstPage->click();
  EXPECT_EQ(colour(1), TfrmPaperIndex::kCurrent);
  EXPECT_EQ(place->text(), QString::fromUtf8("第  2版      版面"));
  index.btnLastPage->click();
  // 65 parts fill pages 0 to 2, and the last one holds records 60 to 64.
  EXPECT_EQ(index.Page(), 2);
  EXPECT_EQ(index.LabelWidget(64)->text(), QString::fromUtf8("第 65版      版面"));
  index.btnPreviousPage->click();
  EXPECT_EQ(index.lblPageIndex->text(), "2/3");
  int opened = 0;
  index.OnOpenPart = [&](int part) { opened = part; };
  index.OpenPart(40);
  // Record 40 is reported as part 41, and opening it also hides the index.
  EXPECT_EQ(opened, 41);
  EXPECT_FALSE(index.isVisible());
  // A new part count forgets the paper it was built for.
  index.SetPartCount(3);
  EXPECT_FALSE(index.BuiltFor(7, 3));
}

TEST(PastIssues, YearsAndIssues) {
  morvex::test::VirtualClockGuard clock;  // its wall time lies in 2023
  const int year = CurrentYear();
  FakePaperSource source = FakePaperSource::Catalogue(1, 1);
  // The key is paper and year. Years with no entry serve below as lists that fail.
  source.history[{2000, year}] = {501, 502, 503};
  source.history[{2000, year - 1}] = {401};
  source.properties[{502, 4}] = "2023-05";
  std::vector<std::string> log;
  struct C {
    std::string text;
    bool ok;
    int start;
  } cases[] = {
      {"", true, year},        {"  ", true, year}, {std::to_string(year - 1), true, year - 1},
      {"x", false, year},      {"1", true, year},  {"99999", true, year},
      {"2020年", false, year},
  };
  // Blank text and numbers out of range are accepted but start at the current year; text that
  // isn't a plain number is refused, with the same fallback.
  for (const C& c : cases) {
    Tfrmhis his(source);
    his.OnLog = [&](const std::string& s) { log.push_back(s); };
    EXPECT_EQ(his.SetStartYear(c.text), c.ok) << c.text;
    EXPECT_EQ(his.StartYear(), c.start) << c.text;
  }
  // The rows with blank text and last year come first and must log nothing, so "x" gives the first
  // entry.
  EXPECT_EQ(log.front(), "error year x");
  Tfrmhis his(source);
  his.SetPaper(2000, 2);
  his.SetStartYear(std::to_string(year - 1));
  his.LoadYears();
  // Starting from last year gives two entries, oldest first, so the current year is item 1 and its
  // issues are the ones listed.
  ASSERT_EQ(his.lstYear->topLevelItemCount(), 2);
  EXPECT_EQ(his.lstYear->topLevelItem(1)->text(0), QString::number(year) + QString::fromUtf8("年"));
  ASSERT_EQ(his.lstHisItem->topLevelItemCount(), 3);
  // An issue without a stored property gets the number 0; of the three, only 502 has one.
  EXPECT_EQ(his.lstHisItem->topLevelItem(0)->text(0), QString::fromUtf8("第0期"));
  EXPECT_EQ(his.lstHisItem->topLevelItem(1)->text(0), QString::fromUtf8("第2023-05期"));
  // Without any click the selection is 503, the last issue in the source's list for that year.
  EXPECT_EQ(his.GetSelectedIssue(), 503);
  his.LoadIssues(year - 1);
  EXPECT_EQ(his.GetSelectedIssue(), 401);
  // A failing list leaves the issues empty; OK then says so and stays.
  MessageBoxRecorder boxes;
  // The source has no entry for this year, so nothing from the previous list may stay selected:
  // the result must be -1, not 401.
  his.LoadIssues(year - 5);
  EXPECT_EQ(his.GetSelectedIssue(), -1);
  his.btnOk->click();
  EXPECT_EQ(boxes.Take(), std::vector<QString>{QString::fromUtf8(kNoIssueChosenText)});
  EXPECT_NE(his.result(), QDialog::Accepted);
  // Loading a year with issues again gives a selection, so the same OK button now accepts.
  his.LoadIssues(year);
  his.grab().save("nuvel_past_issues.png");
  his.btnOk->click();
  EXPECT_EQ(his.result(), QDialog::Accepted);
  TfrmHisPaper calendar;
  // The date comes from the virtual clock; without it the expected value would change every day.
  EXPECT_EQ(calendar.SelectedDate(), "2023-11-14");
  calendar.grab().save("nuvel_past_calendar.png");
  calendar.btnClose->click();
  EXPECT_NE(calendar.result(), QDialog::Accepted);
}

}  // namespace
