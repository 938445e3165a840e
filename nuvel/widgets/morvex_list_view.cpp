/*
 * Sorts, searches and paints a tree widget used as a flat list. A header click flips the column's
 * entry in tags_, moves the sort arrow and reorders the top-level items. sortColumn_ links the
 * parts: a header click or a finished column drag sets it, and the type-ahead search reads it. The
 * background picture is tiled first, and the base class then paints the rows over it.
 */
#include "nuvel/widgets/morvex_list_view.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <optional>
#include <string>

#include "nuvel/widgets/list_sort.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kTypeAheadWindowMs = 1000;

}  // namespace

TMorvexListView::TMorvexListView(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  // Qt's own sorting stays off, so that it can't undo the order SortItems builds.
  setSortingEnabled(false);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(-1, Qt::AscendingOrder);
  header()->viewport()->installEventFilter(this);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) { ColumnClick(column); });
  // Resizes made from code, with no button held on the header, are ignored; in a drag the last
  // column reported wins.
  connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
    if (headerPressed_) resizedWhileTracking_ = column;
  });
  OnBeep = [] { QApplication::beep(); };
}

void TMorvexListView::SetBackgroundPicture(const QImage& picture) {
  backgroundPicture_ = picture;
  viewport()->update();
}

int TMorvexListView::ColumnTag(int column) const {
  // tags_ is empty until the first click, so a column past its end counts as unsorted.
  return column >= 0 && column < static_cast<int>(tags_.size()) ? tags_[column] : 0;
}

void TMorvexListView::ColumnClick(int column) {
  if (column < 0 || column >= columnCount()) return;
  tags_.resize(columnCount(), 0);
  sortColumn_ = column;
  for (int i = 0; i < columnCount(); ++i) {
    if (i == column) {
      // Successive clicks on one column give 1, -1, 1.
      tags_[i] = tags_[i] == 0 ? 1 : -tags_[i];
    } else if (tags_[i] != 0) {
      tags_[i] = 0;
    } else {
      continue;
    }
    SetSortArrow(i);
  }
  SortItems();
}

void TMorvexListView::ColumnResized(int column) {
  if (column < 0 || column >= columnCount()) return;
  sortColumn_ = column;
  if (ColumnTag(column) != 0) SetSortArrow(column);
}

void TMorvexListView::SetSortArrow(int column) {
  const int tag = ColumnTag(column);
  if (tag != 0) {
    header()->setSortIndicator(column, tag > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
  } else if (header()->sortIndicatorSection() == column) {
    header()->setSortIndicator(-1, Qt::AscendingOrder);
  }
}

void TMorvexListView::SortItems() {
  const int column = sortColumn_;
  const int tag = ColumnTag(column);
  QTreeWidgetItem* root = invisibleRootItem();
  if (tag == 0 || root->childCount() < 2) return;

  // Taking the items out loses the current item and the selection, so both are noted here and put
  // back at the end.
  QTreeWidgetItem* current = currentItem();
  const QList<QTreeWidgetItem*> selected = selectedItems();
  QList<QTreeWidgetItem*> items = root->takeChildren();
  std::vector<std::optional<std::string>> keys(items.size());
  for (qsizetype i = 0; i < items.size(); ++i) {
    // An item lacking this column's text keeps its place.
    if (column == 0 || items[i]->columnCount() > column)
      keys[i] = morvex::widgets::ListSortKey(items[i]->text(column).toStdString());
  }
  const auto order = morvex::widgets::SortedRowOrder(keys, tag < 0);
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(items.size());
  // order holds old row numbers: {2, 0, 1} puts old row 2 first.
  for (std::size_t from : order) sorted.append(items[from]);
  root->addChildren(sorted);

  // NoUpdate moves only the current item and leaves the selection to the next line.
  if (current) setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  for (QTreeWidgetItem* item : selected) item->setSelected(true);
}

bool TMorvexListView::FindItemByPrefix(const QString& text, int column) {
  const int n = topLevelItemCount();
  if (n == 0 || column < 0) return false;
  int selectedIndex = -1;
  for (int i = 0; i < n && selectedIndex < 0; ++i)
    if (topLevelItem(i)->isSelected()) selectedIndex = i;
  const int start = selectedIndex >= 0 ? selectedIndex + 1 : 1;
  for (int i = 0; i < n; ++i) {
    // With five rows and row 3 selected the search visits 4, 0, 1, 2, 3, so the selected row is
    // tried last.
    QTreeWidgetItem* item = topLevelItem((start + i) % n);
    if (column > 0 && item->columnCount() <= column) continue;
    if (!item->text(column).startsWith(text, Qt::CaseInsensitive)) continue;
    setFocus();
    setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollToItem(item);
    return true;
  }
  return false;
}

void TMorvexListView::keyboardSearch(const QString& search) {
  // With the column search on, typing searches the sort column at key release instead.
  if (!columnSearch_) QTreeWidget::keyboardSearch(search);
}

void TMorvexListView::keyReleaseEvent(QKeyEvent* event) {
  QTreeWidget::keyReleaseEvent(event);
  if (!columnSearch_ || event->isAutoRepeat()) return;
  const QString text = event->text();
  // Counting code points lets a character stored as a surrogate pair pass as one; control
  // characters are refused.
  const auto codes = text.toUcs4();
  if (codes.size() != 1 || codes[0] < 32 || codes[0] == 127) return;
  event->accept();
  TypeAhead(text);
}

void TMorvexListView::TypeAhead(const QString& character) {
  const uint32_t now = plat::GetTickCount();
  // Unsigned difference: right across the tick count's wrap.
  QString previous = searchText_;
  // A key exactly 1000 ms after the last still extends the prefix.
  if (now - lastKeyTime_ > kTypeAheadWindowMs) previous.clear();
  searchText_ = previous + character;
  lastKeyTime_ = now;
  if (!FindItemByPrefix(searchText_, sortColumn_)) {
    if (OnBeep) OnBeep();
    // A miss drops only the new character: after "ab", a failing "x" leaves "ab" for the next key
    // to extend.
    searchText_ = previous;
  }
}

void TMorvexListView::paintEvent(QPaintEvent* event) {
  // The inner scope ends this painter before the base class opens its own, as a widget can have
  // only one active painter at a time.
  if (!backgroundPicture_.isNull() && backgroundPicture_.width() > 0 && backgroundPicture_.height() > 0) {
    QPainter painter(viewport());
    TileBackground(painter);
  }
  QTreeWidget::paintEvent(event);
}

void TMorvexListView::TileBackground(QPainter& painter) {
  int x0 = 0, y0 = 0;
  if (topLevelItemCount() > 0) {
    const QRect first = visualItemRect(topLevelItem(0));
    x0 = first.left();
    y0 = first.top() - 2;
  }
  const int w = backgroundPicture_.width(), h = backgroundPicture_.height();
  // Tiles wholly left of or above the view are skipped; the pattern stays where it was.
  if (x0 < 0) x0 += (-x0 / w) * w;
  // With y0 = -250 and h = 100 two whole tiles are skipped and y0 becomes -50. The division needs
  // a non-zero picture size, which paintEvent checks.
  if (y0 < 0) y0 += (-y0 / h) * h;
  const QSize client = viewport()->size();
  for (int y = y0; y <= client.height(); y += h)
    for (int x = x0; x <= client.width(); x += w) painter.drawImage(x, y, backgroundPicture_);
}

bool TMorvexListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == header()->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      headerPressed_ = true;
      resizedWhileTracking_ = -1;
    } else if (event->type() == QEvent::MouseButtonRelease) {
      headerPressed_ = false;
      const int column = resizedWhileTracking_;
      resizedWhileTracking_ = -1;
      if (column >= 0) ColumnResized(column);
    }
  }
  return QTreeWidget::eventFilter(watched, event);
}
