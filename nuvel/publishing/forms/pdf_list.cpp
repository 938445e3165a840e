/*
 * Lists the pages of a publish as rows, lets the user retitle, move, sort and delete them, and
 * opens a row's PDF in the content window. Each row carries a plain pointer to its TPublishItem,
 * so rows and items must change together and stay in the same order. LoadFromPublish comes first:
 * without a publish the commands do nothing. Edits go straight into the publish, and captions are
 * then rebuilt from the items.
 */
#include "nuvel/publishing/forms/pdf_list.h"

#include <QCollator>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "nuvel/publishing/forms/content_window.h"
#include "nuvel/publishing/publish_paths.h"
#include "platform/codepage.h"

using publishing::TPublishItem;

namespace {
constexpr size_t kMaxTitleBytes = 255;
}  // namespace

TfrmPdfList::TfrmPdfList(TContentWindow& window, QWidget* parent) : QWidget(parent), window_(window) {
  resize(253, 529);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* strip = new QLabel("简介说明", this);
  layout->addWidget(strip);
  description_ = new QPlainTextEdit(this);
  // The strip's height is taken off, so strip and text box together fill 137 pixels, layout
  // spacing aside.
  description_->setFixedHeight(137 - strip->sizeHint().height());
  layout->addWidget(description_);
  count_ = new QLabel(this);
  layout->addWidget(count_);
  list_ = new TMorvexListView(this);
  list_->setColumnCount(2);
  list_->setHeaderLabels({"标题", "文件名"});
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Widths follow the contents when rows come or change, not at every selection: the header's
  // automatic mode measures every row each time.
  list_->header()->setSectionResizeMode(QHeaderView::Interactive);
  layout->addWidget(list_, 1);
  // The view starts no edit by itself; editing begins in miChangeClick, which sets editing_ first.
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->installEventFilter(this);
  sort_ = new QPushButton("按标题排序", this);
  layout->addWidget(sort_);
  popup_ = new QMenu(this);
  connect(popup_->addAction("打开"), &QAction::triggered, this, [this] { miOpenClick(); });
  connect(popup_->addAction("删除"), &QAction::triggered, this, [this] { miDeleteClick(); });
  connect(popup_->addAction("上移"), &QAction::triggered, this, [this] { miMoveUpClick(); });
  connect(popup_->addAction("下移"), &QAction::triggered, this, [this] { miMoveDownClick(); });
  connect(popup_->addAction("修改标题"), &QAction::triggered, this, [this] { miChangeClick(); });
  connect(popup_, &QMenu::aboutToShow, this, [this] { PopupMenu1Popup(); });
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { popup_->popup(list_->viewport()->mapToGlobal(p)); });
  connect(sort_, &QPushButton::clicked, this, [this] { btnSortClick(); });
  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int column) {
    // itemChanged also fires when code changes a row. The flag is cleared before the edit is
    // handled, so that one edit is handled once.
    if (!editing_ || column != 0) return;
    editing_ = false;
    ListView1Edited(row, row->text(0));
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { miOpenClick(); });
  connect(description_, &QPlainTextEdit::textChanged, this, [this] {
    if (publish_) publish_->FPaperDescription = description_->toPlainText().toStdString();
  });
}

// A stored title wins. Otherwise the part number is padded with zeros to the width of the row
// count: part 7 of 120 rows gives 第007页, or 第007版 when the main type is "1".
QString TfrmPdfList::RowCaption(const TPublishItem& item, int rows) const {
  if (!item.FTitle.empty()) return QString::fromStdString(item.FTitle);
  const bool paper = publish_ && publish_->FTemplate.strMainType == "1";
  const int digits = static_cast<int>(QString::number(rows).size());
  return QString("第%1%2").arg(item.FPartID, digits, 10, QChar('0')).arg(paper ? "版" : "页");
}

// The publish is not owned here. It and its items must outlive the rows, or be replaced by another
// call; null just empties the list.
void TfrmPdfList::LoadFromPublish(publishing::TContentPublish* publish) {
  publish_ = publish;
  list_->clear();
  count_->clear();
  if (!publish_) return;
  const int rows = static_cast<int>(publish_->FItems.size());
  QList<QTreeWidgetItem*> made;
  made.reserve(rows);
  for (const auto& item : publish_->FItems) {
    auto* row =
        new QTreeWidgetItem(QStringList{RowCaption(*item, rows), QString::fromStdString(item->FFileName)});
    // The item's address, not its index, ties row to item, so the link survives moves and sorting.
    row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(item.get())));
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    made.push_back(row);
  }
  list_->addTopLevelItems(made);
  FitColumns();
  RefreshCount();
  // Without this, setting the text would fire textChanged and write the description back into the
  // publish.
  const QSignalBlocker quiet(description_);
  description_->setPlainText(QString::fromStdString(publish_->FPaperDescription));
}

void TfrmPdfList::FitColumns() {
  list_->resizeColumnToContents(0);
  list_->resizeColumnToContents(1);
}

void TfrmPdfList::RefreshCount() {
  if (!publish_) return;
  const bool paper = publish_->FTemplate.strMainType == "1";
  count_->setText(QString("待上传列表 共%1%2").arg(list_->topLevelItemCount()).arg(paper ? "版" : "页"));
}

TPublishItem* TfrmPdfList::ItemOf(const QTreeWidgetItem* row) {
  return row ? static_cast<TPublishItem*>(row->data(0, Qt::UserRole).value<void*>()) : nullptr;
}

// All rows are redone because the padding depends on the count: going from 10 rows to 9 turns 第05页
// into 第5页. Signals are blocked so that these changes do not look like title edits.
void TfrmPdfList::RefreshCaption() {
  const int rows = list_->topLevelItemCount();
  const QSignalBlocker quiet(list_);
  for (int i = 0; i < rows; ++i) {
    QTreeWidgetItem* row = list_->topLevelItem(i);
    if (const TPublishItem* item = ItemOf(row)) row->setText(0, RowCaption(*item, rows));
  }
}

void TfrmPdfList::ApplyRowOrder() {
  if (!publish_) return;
  std::vector<const TPublishItem*> order;
  order.reserve(static_cast<size_t>(list_->topLevelItemCount()));
  for (int i = 0; i < list_->topLevelItemCount(); ++i) order.push_back(ItemOf(list_->topLevelItem(i)));
  // The rows lead here and the items follow. Captions come afterwards, since they read the part
  // numbers from the items.
  publish_->ReorderItems(order);
  RefreshCaption();
  RefreshCount();
}

void TfrmPdfList::PopupMenu1Popup() {
  QTreeWidgetItem* row = list_->currentItem();
  const bool selected = publish_ && row && row->isSelected();
  for (QAction* a : popup_->actions()) a->setEnabled(selected);
}

void TfrmPdfList::miDeleteClick() {
  QTreeWidgetItem* row = list_->currentItem();
  if (!publish_ || !row || !row->isSelected()) return;
  const int at = list_->indexOfTopLevelItem(row);
  // The pointer is read while the row still exists, and the row goes before RefreshCaption, which
  // would otherwise reach the deleted item through it.
  publish_->DeleteItem(ItemOf(row));
  delete list_->takeTopLevelItem(at);
  RefreshCaption();
  RefreshCount();
  const int rows = list_->topLevelItemCount();
  if (rows == 0) return;
  // The row that slid into the gap is selected and opened, or the new last one: deleting index 4
  // of 5 rows gives min(4, 3) = 3.
  const int next = std::min(at, rows - 1);
  list_->setCurrentItem(list_->topLevelItem(next));
  OpenRow(next);
}

void TfrmPdfList::MoveSelected(int step) {
  QTreeWidgetItem* row = list_->currentItem();
  if (!publish_ || !row || !row->isSelected()) return;
  const int at = list_->indexOfTopLevelItem(row);
  const int to = at + step;
  // A negative step moves up. The first row with step -1 would land at -1, so it stays.
  if (to < 0 || to >= list_->topLevelItemCount()) return;
  // Rows and items agree; a move swaps a neighbouring pair in both.
  if (publish_->FItems.size() != static_cast<size_t>(list_->topLevelItemCount()) ||
      publish_->FItems[static_cast<size_t>(at)].get() != ItemOf(row)) {
    // Swapping by index in lists that disagree would move the wrong item, so nothing is changed.
    return;
  }
  const QSignalBlocker quiet(list_);
  list_->takeTopLevelItem(at);
  list_->insertTopLevelItem(to, row);
  // Taking the row out lost its place as the current one, so it is selected again for a further
  // move.
  list_->setCurrentItem(row);
  publish_->SwapItems(static_cast<size_t>(at), static_cast<size_t>(to));
  const int rows = list_->topLevelItemCount();
  // The row count is unchanged and so is the padding, which leaves only the two swapped rows to
  // renew.
  for (int i : {at, to}) {
    QTreeWidgetItem* r = list_->topLevelItem(i);
    if (const TPublishItem* item = ItemOf(r)) r->setText(0, RowCaption(*item, rows));
  }
}

void TfrmPdfList::miChangeClick() {
  QTreeWidgetItem* row = list_->currentItem();
  if (!publish_ || !row || !row->isSelected()) return;
  editing_ = true;
  list_->editItem(row, 0);
}

// Returns whether the title was stored. The limit counts GBK bytes, not characters: 127 Chinese
// characters take 254 bytes and fit, 128 take 256 and do not.
bool TfrmPdfList::ListView1Edited(QTreeWidgetItem* row, const QString& text) {
  TPublishItem* item = ItemOf(row);
  if (!publish_ || !item) return false;
  const std::string utf8 = text.toStdString();
  std::string gbk;
  // The publish file keeps a title in GBK, at most 255 bytes of it.
  const bool fits = plat::Utf8ToGbk(utf8, gbk) && gbk.size() <= kMaxTitleBytes;
  if (fits) item->FTitle = utf8;
  {
    const QSignalBlocker quiet(list_);
    // The caption is rebuilt from the item, so a refused text gives way to the previous caption
    // and an empty title to the page number.
    row->setText(0, RowCaption(*item, list_->topLevelItemCount()));
  }
  FitColumns();
  if (!fits && ShowMessage) ShowMessage("标题太长或含有无法保存的字符");
  return fits;
}

void TfrmPdfList::btnSortClick() {
  if (!publish_) return;
  QCollator collator(QLocale(QLocale::Chinese, QLocale::China));
  // Runs of digits compare as numbers, so 第2页 sorts before 第10页. The key is the caption shown,
  // which for an untitled row is its number.
  collator.setNumericMode(true);
  const QSignalBlocker quiet(list_);
  QTreeWidgetItem* current = list_->currentItem();
  // From here until addTopLevelItems the rows belong to no list; returning in between would leak
  // them and leave the list empty.
  const QList<QTreeWidgetItem*> rows = list_->invisibleRootItem()->takeChildren();
  std::vector<std::pair<QCollatorSortKey, QTreeWidgetItem*>> keyed;
  keyed.reserve(rows.size());
  for (QTreeWidgetItem* r : rows) keyed.emplace_back(collator.sortKey(r->text(0)), r);
  // Sort keys are made once per row rather than at each comparison, and rows with equal captions
  // keep their order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(static_cast<qsizetype>(keyed.size()));
  std::vector<const TPublishItem*> order;
  order.reserve(keyed.size());
  for (auto& k : keyed) {
    sorted.push_back(k.second);
    order.push_back(ItemOf(k.second));
  }
  publish_->ReorderItems(order);
  // Captions renewed while the rows are out of the list: no view work for each of them.
  const int count = static_cast<int>(sorted.size());
  for (QTreeWidgetItem* r : sorted)
    if (const TPublishItem* item = ItemOf(r)) r->setText(0, RowCaption(*item, count));
  list_->addTopLevelItems(sorted);
  if (current) list_->setCurrentItem(current);
  RefreshCount();
}

bool TfrmPdfList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Only plain F2 starts a title edit; returning true keeps that key from the list itself.
    if (key->key() == Qt::Key_F2 && key->modifiers() == Qt::NoModifier) {
      miChangeClick();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool TfrmPdfList::OpenRow(int row) {
  if (!publish_ || row < 0 || row >= list_->topLevelItemCount()) return false;
  const std::string name = list_->topLevelItem(row)->text(1).toStdString();
  std::string native;
  if (!publishing::NativePathOf(publishing::LocalPagePath(publish_->FTemplate.LocalDir, name), native))
    return false;
  // The file is checked before the window is touched, so a missing one leaves the open document as
  // it was.
  if (!QFileInfo::exists(QString::fromStdString(native))) return false;  // native path
  window_.OpenPdfFile(native);
  // Rows count from 0 and the part passed on from 1, so the first row gives part 1.
  window_.SetCurrentPart(kContentDocumentPaper, row + 1);
  window_.FitToWidth(false);
  return true;
}

void TfrmPdfList::miOpenClick() {
  if (QTreeWidgetItem* row = list_->currentItem(); row && row->isSelected())
    OpenRow(list_->indexOfTopLevelItem(row));
}
