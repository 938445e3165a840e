/*
 * Lists papers, magazines or subscriptions page by page and lets the user open or subscribe to the
 * selected one. TPaperListLogic works without widgets: it reads the subscription file and the
 * catalogue, builds the rows of one page, and keeps the selection and button states. TfrmePaperLst
 * passes clicks to it and then calls Show, which brings the widgets in line with that state. The
 * list items hold references to the logic's rows, so a page change replaces the rows and repaints.
 * Selection runs both ways, with showing_ keeping Show's own changes from being written back.
 */
#include "nuvel/reader/paper_list.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTreeWidgetItem>
#include <algorithm>
#include <array>

#include "nuvel/reader/main_form.h"
#include "nuvel/reader/subscription_dialog.h"
#include "nuvel/reader/subscriptions.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

namespace {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Type 1 is kind 1, and any other type counts as kind 2, so a lookup never yields kind 3, the
// subscriptions.
int KindOfType(int type) { return type == 1 ? 1 : 2; }

std::string Padded(int number, int width) {
  std::string text = std::to_string(number);
  // Padded(7, 2) gives "07"; a number already as wide as asked is returned whole.
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
  return text;
}

// The subscription mark of a row.
QPixmap MarkPicture() {
  QPixmap mark(16, 16);
  // A new QPixmap holds undefined pixels, so it is cleared before the two strokes of the tick are
  // drawn.
  mark.fill(Qt::transparent);
  QPainter p(&mark);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xE0, 0x30, 0x20), 2.5));
  p.drawLine(QPointF(3, 8.5), QPointF(6.5, 12));
  p.drawLine(QPointF(6.5, 12), QPointF(13, 4));
  return mark;
}

}  // namespace

// A row of the list that reads its texts from the page's rows when the view asks for them:
// paging hands the view new rows without setting 90 texts, and only a page that is painted
// has its texts converted.
class TPaperListItem : public QTreeWidgetItem {
 public:
  // The rows and the size are kept by reference, so both must outlive the item. A replaced page or
  // a newly measured height is thus seen without touching the item.
  TPaperListItem(QTreeWidget* list, const std::vector<TPaperListRow>& rows, int row, const QSize& size)
      : QTreeWidgetItem(list), rows_(rows), row_(row), size_(size) {}

  // The row was replaced: texts are read again at the next look (the view is told once for
  // the whole page).
  void Changed() { converted_ = false; }

  QVariant data(int column, int role) const override {
    // The logic clears its rows before Show removes surplus items, so an item may be asked for
    // data while its row is gone.
    if (row_ >= static_cast<int>(rows_.size())) return QTreeWidgetItem::data(column, role);
    const TPaperListRow& row = rows_[row_];
    if (column == 0 && role == Qt::DecorationRole) return row.marked ? QVariant(MarkIcon()) : QVariant();
    if (column == 0 && role == Qt::UserRole) return row.paperId;
    // Every row is one line high: the view need not lay out a row's texts to learn it.
    if (role == Qt::SizeHintRole && size_.isValid()) return size_;
    if (column >= 1 && column <= 5 && (role == Qt::DisplayRole || role == Qt::EditRole)) {
      // The first text asked for converts the whole row; columns 1 to 5 map to texts_[0] to
      // texts_[4]. Until Changed() is called, the old strings are returned even if the row behind
      // them is new.
      if (!converted_) {
        const std::string* texts[] = {&row.number, &row.name, &row.provider, &row.date, &row.status};
        for (int c = 0; c < 5; ++c) texts_[c] = Q(*texts[c]);
        converted_ = true;
      }
      return texts_[column - 1];
    }
    return QTreeWidgetItem::data(column, role);
  }

 private:
  static const QIcon& MarkIcon() {
    // Built at the first call, not at program start, because a QPixmap needs a running application
    // object.
    static const QIcon icon(MarkPicture());
    return icon;
  }

  const std::vector<TPaperListRow>& rows_;
  const int row_;
  const QSize& size_;
  mutable std::array<QString, 5> texts_;
  mutable bool converted_ = false;
};

// ---- the page's arithmetic

int TPaperListLogic::PageCount() const {
  int count = 0;
  switch (kind_) {
    case 1:
      count = paperCount_;
      break;
    case 2:
      count = magazineCount_;
      break;
    case 3:
      count = static_cast<int>(subscriptions_.size());
      break;
    default:
      break;
  }
  // Rounds up, so one entry beyond a full page adds a page. An empty list or an unknown kind has 0
  // pages.
  return (count + kPageSize - 1) / kPageSize;
}

bool TPaperListLogic::Subscribed(int paperId) const {
  return std::find(subscribedIds_.begin(), subscribedIds_.end(), paperId) != subscribedIds_.end();
}

// Repeated lines are dropped from the list in memory in any case, but the file is rewritten only
// when the catalogue check below runs and something changed. Offline, the file therefore stays
// untouched.
void TPaperListLogic::LoadSubscriptions() {
  TSubscriptions list;
  list.Load(subscribesFile_);
  const size_t read = list.Lines().size();
  list.RemoveRepeats();
  bool changed = list.Lines().size() != read;
  // Stale ids go only against a catalogue that is there: logged in, with papers listed.
  if (LoggedIn && LoggedIn() && source_.PaperCount() > 0) {
    auto& lines = list.Lines();
    const size_t before = lines.size();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [this](const std::string& line) {
                                 int id = -1;
                                 // A line without a readable id goes too, not just one whose id
                                 // the catalogue lacks.
                                 return !SubscriptionLineId(line, &id) || source_.PaperIndex(id) == -1;
                               }),
                lines.end());
    changed = changed || lines.size() != before;
    if (changed) list.Save(subscribesFile_);
  }
  subscriptions_ = list.Lines();
  // Unreadable lines get no id here, so positions in subscribedIds_ need not match those in
  // subscriptions_. Offline such lines can still be present.
  subscribedIds_.clear();
  for (const std::string& line : subscriptions_) {
    int id = 0;
    if (SubscriptionLineId(line, &id)) subscribedIds_.push_back(id);
  }
}

void TPaperListLogic::UpdatePageLabel() {
  const std::string shown = std::to_string(page_ + 1), all = std::to_string(PageCount());
  pageLabel_ = english ? "Page :" + shown + "  All:" + all : "第" + shown + "页/共" + all + "页";
}

// Opens a list on the page that holds the paper being read, if that paper is of the kind asked
// for. The subscriptions are loaded first because PageCount and the row marks depend on them.
void TPaperListLogic::ShowList(int kind) {
  LoadSubscriptions();
  kind_ = kind;
  totalCount_ = source_.PaperCount();
  // The catalogue is treated as papers first, magazines after them, so paperCount_ is also the
  // index of the first magazine. The clamp keeps the magazine count from going below zero.
  paperCount_ = std::clamp(source_.PaperCountByType(1), 0, totalCount_);
  magazineCount_ = std::max(0, totalCount_ - paperCount_);
  const int current = CurrentPaper ? CurrentPaper() : -1;
  int i = 0, currentKind = 0;
  if (current != -1) {
    i = std::max(0, source_.PaperIndex(current));
    TPaperEntry e;
    if (source_.PaperAt(i, &e)) currentKind = KindOfType(e.type);
  }
  // The position is counted within the paper's own kind: with 50 papers, index 73 is magazine 23,
  // counted from 0.
  page_ = i < paperCount_ ? i / kPageSize : (i - paperCount_) / kPageSize;
  // currentKind is 0, 1 or 2, so the subscription list, kind 3, starts on its first page.
  if (kind != currentKind || page_ >= PageCount()) page_ = 0;
  // Set here as well because FillPage leaves the label alone for an empty list: page 0 equals the
  // page count 0 there, and it returns early.
  UpdatePageLabel();
  FillPage(page_, kind);
  // The current paper's row when this page shows it, else the first.
  selected_ = rows_.empty() ? -1 : 0;
  for (size_t r = 0; r < rows_.size(); ++r)
    if (current != -1 && rows_[r].paperId == current) selected_ = static_cast<int>(r);
}

// Builds the rows of one page in two steps, first the catalogue indexes and then the entries
// behind them. A page equal to the page count empties the list and succeeds; one further out, or
// negative, returns false and keeps the rows. After a success no row is selected, so callers
// choose one afterwards.
bool TPaperListLogic::FillPage(int page, int kind) {
  kind_ = kind;
  const int n = PageCount();
  first_ = n >= 1 && page >= 1;
  next_ = n >= 1 && page < n - 1;
  readFailed_ = false;
  if (page == n) {
    rows_.clear();
    selected_ = -1;
    return true;
  }
  if (page > n || page < 0) return false;
  page_ = page;
  rows_.clear();
  selected_ = -1;
  std::vector<int>& indexes = pageIndexes_;
  // clear() keeps the vector's storage, so paging does not allocate it anew each time.
  indexes.clear();
  const int from = kPageSize * page;
  int count = 0;
  if (kind == 1) {
    count = paperCount_;
    for (int k = from; k < std::min(paperCount_, from + kPageSize); ++k) indexes.push_back(k);
  } else if (kind == 2) {
    count = magazineCount_;
    for (int k = from; k < std::min(magazineCount_, from + kPageSize); ++k)
      indexes.push_back(paperCount_ + k);
  } else if (kind == 3) {
    count = static_cast<int>(subscriptions_.size());
    for (int k = from; k < std::min(count, from + kPageSize); ++k) {
      int id = -1;
      if (!SubscriptionLineId(subscriptions_[k], &id)) id = -1;
      // An id that is unreadable or not in the catalogue still enters as -1. It produces no row,
      // but it counts as something that should have been read when readFailed_ is decided.
      indexes.push_back(id == -1 ? -1 : source_.PaperIndex(id));
    }
  }
  // The width is that of the highest number the page can reach: if that is 12, the 9 on the same
  // page reads "09".
  const int width = static_cast<int>(std::to_string(std::min(count, from + kPageSize)).size());
  int number = from + 1;
  for (int index : indexes) {
    TPaperEntry e;
    // Skipped before number++ runs, so the numbers shown on a page have no gaps.
    if (index < 0 || !source_.PaperAt(index, &e)) continue;
    TPaperListRow row;
    row.number = Padded(number++, width);
    row.name = e.name;
    row.date = e.date;
    // A missing property does not cost the row: provider and status each fall back to the text for
    // unknown.
    if (!source_.PaperProperty(e.id, 7, &row.provider)) row.provider = "未知";
    std::string status;
    if (!source_.PaperProperty(e.id, 8, &status))
      row.status = "未知";
    else
      row.status = status == "1" ? "已签约" : "测试中";
    row.marked = Subscribed(e.id);
    row.paperId = e.id;
    rows_.push_back(std::move(row));
  }
  // An empty page that had nothing to read is no failure; a page whose entries all failed to load
  // is one.
  readFailed_ = rows_.empty() && !indexes.empty();
  UpdatePageLabel();
  return true;
}

// ---- the frame

TfrmePaperLst::TfrmePaperLst(TPaperSource& source, std::string subscribesFile, QWidget* parent)
    : QWidget(parent),
      source_(source),
      subscribesFile_(subscribesFile),
      logic_(source, std::move(subscribesFile)) {
  // The file name was copied into subscribesFile_ before logic_ took the parameter by move.
  // Members are initialised in the order the class declares them, so subscribesFile_ has to be
  // declared ahead of logic_.
  resize(700, 400);
  LstPaperName = new TMorvexListView(this);
  LstPaperName->setGeometry(10, 8, 680, 330);
  LstPaperName->setColumnCount(6);
  LstPaperName->setHeaderLabels({"", Q("序号"), Q("报刊名称"), Q("内容提供商"), Q("出版日期"), Q("状态")});
  LstPaperName->setHeaderHidden(true);
  LstPaperName->setRootIsDecorated(false);
  // One line of text in each row: the height of one stands for all, not measured per change.
  LstPaperName->setUniformRowHeights(true);
  LstPaperName->setSelectionBehavior(QAbstractItemView::SelectRows);
  LstPaperName->setEditTriggers(QAbstractItemView::NoEditTriggers);
  LstPaperName->setMouseTracking(true);
  LstPaperName->viewport()->setCursor(Qt::PointingHandCursor);
  const int widths[] = {24, 48, 230, 170, 110, 80};
  for (int c = 0; c < 6; ++c) LstPaperName->setColumnWidth(c, widths[c]);
  connect(LstPaperName, &QTreeWidget::itemDoubleClicked, this, [this] { OpenSelected(); });
  connect(LstPaperName, &QTreeWidget::itemSelectionChanged, this, [this] { Selected(); });
  lblPageIndex = new QLabel(this);
  lblPageIndex->setGeometry(10, 350, 160, 24);
  lblPageIndex->setFixedSize(160, 24);  // a new page text without a relayout
  auto button = [this](const char* caption, int x, int w) {
    TPNGButton* b = SkinDialogButton(this, Q(caption), w, 24);
    b->move(x, 350);
    return b;
  };
  btnFirstPage = button("第一页", 250, 64);
  btnPreviousPage = button("上一页", 320, 64);
  btnNextPage = button("下一页", 390, 64);
  btnLastPage = button("最后一页", 460, 72);
  btnBook = button("订阅", 600, 80);
  btnBook->setToolTip(Q("订阅/取消订阅 当前报刊"));
  // Shares its place with btnBook; Show makes one of the two visible, this one for the
  // subscription list.
  btnSet = button("订阅管理", 600, 80);
  connect(btnFirstPage, &QAbstractButton::clicked, this, [this] { btnFirstPageClick(); });
  connect(btnPreviousPage, &QAbstractButton::clicked, this, [this] { btnPreviousPageClick(); });
  connect(btnNextPage, &QAbstractButton::clicked, this, [this] { btnNextPageClick(); });
  connect(btnLastPage, &QAbstractButton::clicked, this, [this] { btnLastPageClick(); });
  connect(btnBook, &QAbstractButton::clicked, this, [this] { BookSelected(); });
  connect(btnSet, &QAbstractButton::clicked, this, [this] { btnSetClick(); });
  pmList = new QMenu(this);
  QAction* mniView = pmList->addAction(Q("浏览"));
  QAction* mniBook = pmList->addAction(Q("订阅"));
  connect(mniView, &QAction::triggered, this, [this] { OpenSelected(); });
  connect(mniBook, &QAction::triggered, this, [this] { BookSelected(); });
  // The entries are set each time the menu opens, since the selected row and its mark may have
  // changed. The test of r comes first and keeps Rows() from being indexed with -1.
  connect(pmList, &QMenu::aboutToShow, this, [this, mniView, mniBook] {
    const int r = logic_.Selected();
    mniView->setEnabled(r >= 0);
    mniBook->setEnabled(r >= 0);
    mniBook->setText(r >= 0 && logic_.Rows()[r].marked ? Q("取消订阅") : Q("订阅"));
  });
  LstPaperName->setContextMenuPolicy(Qt::CustomContextMenu);
  // For a scroll area the position comes in the viewport's coordinates, so it is mapped from there
  // and not from the list widget.
  connect(LstPaperName, &QWidget::customContextMenuRequested, this,
          [this](QPoint at) { pmList->popup(LstPaperName->viewport()->mapToGlobal(at)); });
}

// Brings the widgets in line with the logic. Removing items or moving the selection can call
// Selected(), and showing_ stops that from overwriting the logic's choice halfway through.
void TfrmePaperLst::Show() {
  showing_ = true;
  const auto& rows = logic_.Rows();
  // The list's items stay from page to page; each reads its row of the page shown.
  const int count = static_cast<int>(rows.size());
  // Items are removed and added at the end, so item k keeps standing for row k.
  while (static_cast<int>(items_.size()) > count) {
    delete items_.back();
    items_.pop_back();
  }
  for (TPaperListItem* item : items_) item->Changed();
  if (!items_.empty()) {
    // The items read the rows, so the list's model cannot know they changed. The view draws
    // from the rows and every row is as high as the first: a repaint is all it needs. A
    // notice of changed data, which makes the view measure where each changed cell stands,
    // goes out only when assistive technology listens for it.
    if (QAccessible::isActive()) {
      QAbstractItemModel* model = LstPaperName->model();
      emit model->dataChanged(model->index(0, 0),
                              model->index(static_cast<int>(items_.size()) - 1, model->columnCount() - 1));
    } else {
      LstPaperName->viewport()->update();
    }
  }
  if (!rowSize_.isValid() && count > 0) {
    // Measured once on a row as the list draws it, a mark and texts in the list's font.
    auto* sample =
        new QTreeWidgetItem(LstPaperName, {"", "01", Q("晨星日报"), Q("晨报社"), "2026-12-13", Q("已签约")});
    // The sample is a plain item with its own texts, because a TPaperListItem would answer from
    // the page's rows and the size being measured here.
    sample->setIcon(0, QIcon(MarkPicture()));
    rowSize_ = QSize(LstPaperName->columnWidth(0),
                     LstPaperName->sizeHintForRow(LstPaperName->indexOfTopLevelItem(sample)));
    delete sample;
  }
  while (static_cast<int>(items_.size()) < count)
    items_.push_back(new TPaperListItem(LstPaperName, rows, static_cast<int>(items_.size()), rowSize_));
  // Paging on selects the same row of the next page: the view's selection stays then.
  const int selected = logic_.Selected();
  // viewSelected_ is what the view last reported or was given, and it can change above when a
  // selected item is deleted. The view is touched only when it differs from the logic.
  if (selected != viewSelected_) {
    if (selected >= 0) {
      LstPaperName->selectionModel()->setCurrentIndex(
          LstPaperName->model()->index(selected, 0),
          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
      LstPaperName->clearSelection();
    }
    viewSelected_ = selected;
  }
  lblPageIndex->setText(Q(logic_.PageLabel()));
  btnFirstPage->setEnabled(logic_.FirstEnabled());
  btnPreviousPage->setEnabled(logic_.PreviousEnabled());
  btnNextPage->setEnabled(logic_.NextEnabled());
  btnLastPage->setEnabled(logic_.LastEnabled());
  btnSet->setVisible(logic_.Kind() == 3);
  btnBook->setVisible(logic_.Kind() != 3);
  showing_ = false;
}

void TfrmePaperLst::changeEvent(QEvent* e) {
  // Another font or style: the rows' height is measured again at the next page.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) rowSize_ = QSize();
  QWidget::changeEvent(e);
}

void TfrmePaperLst::Selected() {
  QTreeWidgetItem* item = LstPaperName->currentItem();
  // An item can be current without being selected, which counts as no selection. The view's state
  // is recorded even during Show; the logic hears of it only outside Show.
  viewSelected_ = item && item->isSelected() ? LstPaperName->indexOfTopLevelItem(item) : -1;
  if (!showing_) logic_.Select(viewSelected_);
}

void TfrmePaperLst::ShowList(int kind) {
  logic_.ShowList(kind);
  Show();
  if (logic_.ReadFailed()) ShowMessageBox(nullptr, Q(kPaperListReadFailedText), Q("错误提示"), MB_ICONERROR);
}

void TfrmePaperLst::FillPage(int page, int kind) { FillPage(page, kind, -1); }

// Fetches the page, then applies the selection, then shows both, since the logic drops its
// selection on each fill. A refused page returns before Show, so the screen stays as it was.
void TfrmePaperLst::FillPage(int page, int kind, int select) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool filled = logic_.FillPage(page, kind);
  // Each override cursor must be matched by one restore; it comes before the early return and
  // before a message box could open under the wait cursor.
  QApplication::restoreOverrideCursor();
  if (!filled) return;
  if (select == kSelectFirst) logic_.Select(0);
  if (select == kSelectLast) logic_.Select(static_cast<int>(logic_.Rows().size()) - 1);
  Show();
  if (logic_.ReadFailed()) ShowMessageBox(nullptr, Q(kPaperListReadFailedText), Q("错误提示"), MB_ICONERROR);
}

void TfrmePaperLst::btnFirstPageClick() { FillPage(0, logic_.Kind()); }

// For an empty list this asks for page -1, which the logic refuses, so nothing changes.
void TfrmePaperLst::btnLastPageClick() { FillPage(logic_.PageCount() - 1, logic_.Kind()); }

void TfrmePaperLst::btnPreviousPageClick() {
  if (logic_.Page() <= 0) return;
  FillPage(logic_.Page() - 1, logic_.Kind(), kSelectFirst);
}

void TfrmePaperLst::btnNextPageClick() {
  // Without this test, Next on the last page would ask for the page equal to the page count, and
  // FillPage would empty the list.
  if (logic_.Page() + 1 >= logic_.PageCount()) return;
  FillPage(logic_.Page() + 1, logic_.Kind(), kSelectLast);
}

void TfrmePaperLst::OpenSelected() {
  if (Waiting && Waiting()) return;
  const int r = logic_.Selected();
  // A row with paper id 0 is treated like no selection and opens nothing.
  if (r < 0 || logic_.Rows()[r].paperId == 0) return;
  if (OnOpenPaper) OnOpenPaper(logic_.Rows()[r].paperId);
}

// Turns the selected row's subscription on or off, depending on its mark, and reports the result
// in a message box. The list is rebuilt before the box opens, so the user sees the new state
// behind it.
void TfrmePaperLst::BookSelected() {
  const int r = logic_.Selected();
  if (r < 0) return;
  // Copied, not referenced: refresh below replaces the rows, while the name and id are still
  // needed.
  const TPaperListRow row = logic_.Rows()[r];
  const QString name = Q(row.name), title = Q(kApplicationTitle);
  const int kind = logic_.Kind(), pageBefore = logic_.Page();
  auto box = [&](const char* format, int icon) { ShowMessageBox(this, Q(format).arg(name), title, icon); };
  // ShowList reads the subscription file again but may turn to the page of the paper being read,
  // so the wanted page is filled once more. That second fill also leaves no row selected.
  auto refresh = [&](int page) {
    logic_.ShowList(kind);
    logic_.FillPage(page, kind);
    Show();
  };
  if (row.marked) {
    switch (RemoveSubscription(subscribesFile_, row.paperId)) {
      case -1:
        box("报刊《%1》不存在，请重新登录获取最新的报刊列表。", MB_ICONWARNING);
        break;
      case 1:
        // In the subscription list a removal can take away the page the user was on, so it goes
        // back to the first. The other lists keep their length and their page.
        refresh(kind == 3 ? 0 : pageBefore);
        box("《%1》取消订阅成功！", MB_ICONINFORMATION);
        break;
      case 2:
        box("报刊《%1》已经取消订阅，不需要重复取消", MB_ICONWARNING);
        break;
      default:
        ShowMessageBox(this, Q(kSubscriptionWriteFailedText), title, MB_ICONWARNING);
        break;
    }
    return;
  }
  switch (AddSubscription(subscribesFile_, row.paperId)) {
    case -1:
      box("报刊《%1》不存在，请重新登录获取最新的报刊列表。", MB_ICONWARNING);
      break;
    case 0:
      ShowMessageBox(this, Q(kSubscriptionsFullText), title, MB_ICONWARNING);
      break;
    case 1:
      // r indexes the rows as they are now, so the mark is set before refresh replaces them.
      logic_.Mark(r);
      refresh(pageBefore);
      box("《%1》订阅成功！", MB_ICONINFORMATION);
      break;
    case 2:
      logic_.Mark(r);
      refresh(pageBefore);
      box("《%1》已经订阅了，不需要重复订阅", MB_ICONWARNING);
      break;
    default:
      ShowMessageBox(this, Q(kSubscriptionWriteFailedText), title, MB_ICONWARNING);
      break;
  }
}

// Runs the subscription dialog, or the RunSubscriptionDialog callback in its place when one is
// set. If it is not accepted, the list is left alone.
void TfrmePaperLst::btnSetClick() {
  bool ok = false;
  if (RunSubscriptionDialog) {
    ok = RunSubscriptionDialog();
  } else {
    TfrmProgram dialog(source_, subscribesFile_);
    ok = ShowModal(&dialog) == QDialog::Accepted;
  }
  if (!ok) return;
  // ShowList reads the edited file and selects a row; the fill after it shows the first page again
  // with that selection dropped.
  ShowList(3);
  FillPage(0, 3);
}
