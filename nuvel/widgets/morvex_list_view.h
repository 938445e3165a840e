#pragma once
// The reader's report list: a tiled background picture that scrolls with the items, sorting
// by a click on a column header (the direction toggles on each click) and an optional
// type-ahead search in the sort column.
#include <QImage>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <vector>

class TMorvexListView : public QTreeWidget {
 public:
  explicit TMorvexListView(QWidget* parent = nullptr);

  // Tiled behind the items; an empty or zero-size picture draws nothing.
  void SetBackgroundPicture(const QImage& picture);
  const QImage& BackgroundPicture() const { return backgroundPicture_; }
  void SetColumnSearch(bool on) { columnSearch_ = on; }
  bool ColumnSearch() const { return columnSearch_; }

  // A column's sort state: 1 ascending, -1 descending, 0 not sorted.
  int ColumnTag(int column) const;
  int SortColumn() const { return sortColumn_; }
  const QString& SearchText() const { return searchText_; }

  // What a click on the header of `column` does: toggles its direction, clears the others'
  // and sorts. A column out of range does nothing.
  void ColumnClick(int column);
  // What the end of a column's resize does: that column becomes the search column.
  void ColumnResized(int column);
  // Selects, focuses and shows the next item after the selection whose text in `column`
  // starts with `text` (case-insensitive), wrapping round; false when none does.
  bool FindItemByPrefix(const QString& text, int column);

  // Type-ahead misses beep through this; tests replace it.
  std::function<void()> OnBeep;

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void keyboardSearch(const QString& search) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetSortArrow(int column);
  void SortItems();
  void TileBackground(QPainter& painter);
  void TypeAhead(const QString& character);

  QImage backgroundPicture_;
  bool columnSearch_ = false;
  std::vector<int> tags_;
  int sortColumn_ = 0;
  QString searchText_;
  uint32_t lastKeyTime_ = 0;
  bool headerPressed_ = false;
  int resizedWhileTracking_ = -1;
};
