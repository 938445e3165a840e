// The reader's sortable list: header clicks, order of texts, type-ahead, tiled background.
#include "nuvel/widgets/morvex_list_view.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include "nuvel/widgets/list_sort.h"
#include "testing/virtual_clock.h"

namespace {

// Rows of up to three texts; a shorter row lacks the later columns.
void Fill(TMorvexListView& view, const std::vector<QStringList>& rows) {
  view.clear();
  view.setColumnCount(3);
  view.setHeaderLabels({"Name", "Size", "Date"});
  for (const auto& row : rows) view.addTopLevelItem(new QTreeWidgetItem(row));
}

QStringList Column(const TMorvexListView& view, int column) {
  QStringList out;
  for (int i = 0; i < view.topLevelItemCount(); ++i) out << view.topLevelItem(i)->text(column);
  return out;
}

void ClickHeader(TMorvexListView& view, int column) {
  QHeaderView* header = view.header();
  const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                  header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

}  // namespace

TEST(MorvexListView, HeaderClicksToggleTheDirectionAndMoveTheArrow) {
  TMorvexListView view;
  Fill(view, {{"c", "2", "x"}, {"a", "3", "z"}, {"b", "1", "y"}});
  view.resize(400, 200);
  view.show();

  struct Step {
    int column;
    QStringList names;
    int tag1, tag2;
    Qt::SortOrder arrow;
  } steps[] = {
      {2, {"c", "b", "a"}, 0, 1, Qt::AscendingOrder},
      {2, {"a", "b", "c"}, 0, -1, Qt::DescendingOrder},
      {2, {"c", "b", "a"}, 0, 1, Qt::AscendingOrder},
      {1, {"b", "c", "a"}, 1, 0, Qt::AscendingOrder},
  };
  for (const auto& s : steps) {
    ClickHeader(view, s.column);
    EXPECT_EQ(Column(view, 0), s.names) << "after a click on column " << s.column;
    EXPECT_EQ(view.ColumnTag(1), s.tag1);
    EXPECT_EQ(view.ColumnTag(2), s.tag2);
    EXPECT_EQ(view.SortColumn(), s.column);
    EXPECT_EQ(view.header()->sortIndicatorSection(), s.column);  // only the sorted column shows it
    EXPECT_EQ(view.header()->sortIndicatorOrder(), s.arrow);
  }
  view.grab().save("morvex_list_view_sorted.png");
}

TEST(MorvexListView, SortIsStableAndRowsLackingTheColumnKeepTheirPlaces) {
  TMorvexListView view;
  // Rows "1" and "3" have no size; they stay first and third, the others sort around them.
  Fill(view, {{"1"}, {"p", "b"}, {"3"}, {"q", "a"}, {"r", "B"}, {"s", "A"}});
  QTreeWidgetItem* selected = view.topLevelItem(4);
  view.setCurrentItem(selected);
  view.ColumnClick(1);
  EXPECT_EQ(Column(view, 0), (QStringList{"1", "q", "3", "s", "p", "r"}));
  EXPECT_EQ(view.currentItem(), selected);  // the selection follows its item
  EXPECT_TRUE(selected->isSelected());
  view.ColumnClick(1);  // descending keeps equal rows in their previous order
  EXPECT_EQ(Column(view, 0), (QStringList{"1", "p", "3", "r", "q", "s"}));

  // Nothing happens to an empty list or a column out of range.
  view.ColumnClick(7);
  view.ColumnClick(-1);
  EXPECT_EQ(Column(view, 0), (QStringList{"1", "p", "3", "r", "q", "s"}));
  TMorvexListView empty;
  empty.setColumnCount(2);
  empty.ColumnClick(1);
  EXPECT_EQ(empty.ColumnTag(1), 1);
  EXPECT_FALSE(empty.FindItemByPrefix("a", 0));
}

TEST(MorvexListView, TextsSortByGbkBytesWithAsciiFolded) {
  struct Case {
    const char* name;
    QStringList in, ascending;
  } cases[] = {
      {"case folded", {"b", "C", "a", "A"}, {"a", "A", "b", "C"}},
      // GB2312's first level is in pinyin order: An, Bei, Shang.
      {"pinyin", {"上海", "安徽", "北京"}, {"安徽", "北京", "上海"}},
      {"scripts", {"上海", "zeta", "10", "Alpha", "_x"}, {"10", "Alpha", "zeta", "_x", "上海"}},
      // A character GBK lacks keeps its own bytes and does not merge with another text.
      {"outside GBK", {"\U0001F600", "a"}, {"a", "\U0001F600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMorvexListView view;
    view.setColumnCount(1);
    for (const auto& t : c.in) view.addTopLevelItem(new QTreeWidgetItem(QStringList{t}));
    view.ColumnClick(0);
    EXPECT_EQ(Column(view, 0), c.ascending);
  }
  EXPECT_NE(morvex::widgets::ListSortKey("\xF0\x9F\x98\x80"),
            morvex::widgets::ListSortKey("\xF0\x9F\x98\x81"));
}

class MorvexListViewTypeAhead : public ::testing::TestWithParam<uint64_t> {};

// The clock starts where asked; one case crosses the 32-bit tick count's wrap.
TEST_P(MorvexListViewTypeAhead, SearchesWithinOneSecondFromAfterTheSelection) {
  morvex::test::VirtualClockGuard clock(GetParam());
  TMorvexListView view;
  int beeps = 0;
  view.OnBeep = [&] { ++beeps; };
  view.SetColumnSearch(true);
  Fill(view, {{"Aa"}, {"Ab"}, {"B"}});
  view.show();

  QTest::keyClick(&view, 'a');  // begins at the second item
  EXPECT_EQ(view.currentItem(), view.topLevelItem(1));
  clock.Advance(1000);  // exactly a second still continues the text
  QTest::keyClick(&view, 'b');
  EXPECT_EQ(view.SearchText(), "ab");
  EXPECT_EQ(view.currentItem(), view.topLevelItem(1));
  clock.Advance(1001);
  QTest::keyClick(&view, 'b');
  EXPECT_EQ(view.SearchText(), "b");
  EXPECT_EQ(view.currentItem(), view.topLevelItem(2));
  EXPECT_EQ(beeps, 0);

  QTest::keyClick(&view, 'z');  // no match: a beep, the text as it was
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(view.SearchText(), "b");
  EXPECT_EQ(view.currentItem(), view.topLevelItem(2));
  QTest::keyClick(&view, Qt::Key_Down);  // keys without a character do not search
  EXPECT_EQ(view.SearchText(), "b");
}

INSTANTIATE_TEST_SUITE_P(Ticks, MorvexListViewTypeAhead,
                         ::testing::Values(uint64_t{5000}, uint64_t{0xFFFFFC00}));

TEST(MorvexListView, TypeAheadSearchesTheSortColumnAndSkipsRowsWithoutIt) {
  morvex::test::VirtualClockGuard clock;
  TMorvexListView view;
  view.SetColumnSearch(true);
  Fill(view, {{"x", "beta"}, {"y"}, {"z", "Bravo"}});
  view.ColumnClick(1);  // ascending: beta, Bravo; "y" keeps its place
  view.setCurrentItem(view.topLevelItem(0));
  QTest::keyClick(&view, 'B');
  EXPECT_EQ(view.currentItem()->text(0), "z");
}

TEST(MorvexListView, WithoutColumnSearchKeysAreThoseOfAPlainList) {
  TMorvexListView view;
  int beeps = 0;
  view.OnBeep = [&] { ++beeps; };
  Fill(view, {{"Aa"}, {"Ab"}, {"B"}});
  view.show();
  QTest::keyClick(&view, 'b');  // the tree's own keyboard search
  EXPECT_EQ(view.currentItem(), view.topLevelItem(2));
  QTest::keyClick(&view, 'q');
  EXPECT_EQ(view.SearchText(), "");
  EXPECT_EQ(beeps, 0);
}

TEST(MorvexListView, TilesStartAtTheFirstItemAndScrollWithIt) {
  // A 4x6 picture: red on its top row, blue below.
  QImage tile(4, 6, QImage::Format_RGB32);
  tile.fill(Qt::blue);
  for (int x = 0; x < 4; ++x) tile.setPixel(x, 0, qRgb(255, 0, 0));
  TMorvexListView view;
  view.setColumnCount(1);
  view.setHeaderHidden(true);
  for (int i = 0; i < 200; ++i) view.addTopLevelItem(new QTreeWidgetItem(QStringList{QString()}));
  view.resize(120, 150);
  view.SetBackgroundPicture(tile);
  view.show();

  const auto redRows = [&] {
    const QImage shot = view.viewport()->grab().toImage();
    std::vector<int> rows;
    for (int y = 0; y < 24; ++y)
      if (shot.pixel(60, y) == qRgb(255, 0, 0)) rows.push_back(y);
    return rows;
  };
  // The first item's top is 0, so tiles start two pixels above the view.
  EXPECT_EQ(redRows(), (std::vector<int>{4, 10, 16, 22}));
  const int rowHeight = view.visualItemRect(view.topLevelItem(0)).height();
  view.verticalScrollBar()->setValue(1);  // one item further down: the pattern moves with it
  const int shift = rowHeight % 6;
  std::vector<int> expected;
  for (int y = (4 - shift + 6) % 6; y < 24; y += 6) expected.push_back(y);
  EXPECT_EQ(redRows(), expected);
  view.grab().save("morvex_list_view_tiles.png");

  // A picture of no size draws nothing: the list's own background shows.
  view.SetBackgroundPicture(QImage(0, 5, QImage::Format_RGB32));
  const QImage plain = view.viewport()->grab().toImage();
  EXPECT_EQ(plain.pixelColor(60, 4), view.palette().color(QPalette::Base));
}
