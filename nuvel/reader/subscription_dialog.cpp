/*
 * Lets the user page through the catalogue, put together an ordered list of papers and save it
 * with OK. An id travels from the source into a tree item, is cloned with that item into
 * lsvProgram, and is read back by ProgramIds for saving. The rows of lsvProgram are the only
 * working copy, so Cancel just drops them. viewMagazines_ decides which catalogue list and page
 * number the pager works on; each pager button changes the page, then refills the list, then
 * updates the label and buttons. The source is read as all papers first, then the magazines.
 */
#include "nuvel/reader/subscription_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTreeWidgetItem>
#include <algorithm>

#include "nuvel/reader/main_form.h"
#include "nuvel/reader/paper_source.h"
#include "nuvel/reader/subscriptions.h"
#include "nuvel/reader/virtual_keys.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// Image 0 a newspaper, image 1 a magazine.
QIcon KindIcon(int image) {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setPen(QColor(0x0A, 0x63, 0xB6));
  g.setBrush(image == 0 ? QColor(0xF4, 0xF4, 0xF4) : QColor(0xFF, 0xE0, 0xA0));
  g.drawRect(2, 1, 11, 13);
  // Three lines of "text", at y = 4, 7 and 10.
  for (int y = 4; y < 13; y += 3) g.drawLine(4, y, 11, y);
  return QIcon(p);
}

TMorvexListView* OneColumnList(QWidget* parent, QRect at) {
  auto* list = new TMorvexListView(parent);
  list->setGeometry(at);
  list->setColumnCount(1);
  list->setHeaderHidden(true);
  list->setRootIsDecorated(false);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return list;
}

// The id is stored in the item itself, so it survives clone and moves between rows; IdOf reads it
// back from the same role.
QTreeWidgetItem* Entry(const QString& caption, int id, int image) {
  auto* item = new QTreeWidgetItem({caption});
  item->setData(0, Qt::UserRole, id);
  item->setData(0, Qt::UserRole + 1, image);
  item->setIcon(0, KindIcon(image));
  return item;
}

int IdOf(const QTreeWidgetItem* item) { return item->data(0, Qt::UserRole).toInt(); }

// Makes the item both current and selected, because adding, deleting and moving act only on an
// item that is both. With null the list ends up with nothing selected.
void SelectOnly(TMorvexListView* list, QTreeWidgetItem* item) {
  list->clearSelection();
  if (!item) return;
  list->setCurrentItem(item);
  item->setSelected(true);
}

}  // namespace

TfrmProgram::TfrmProgram(TPaperSource& source, std::string subscribesFile,
                         const KeyDealU::THotKeyTable* hotKeys, QWidget* parent)
    : QDialog(parent), source_(source), subscribesFile_(std::move(subscribesFile)), hotKeys_(hotKeys) {
  SetUpSkinnedWindow(this, Q("订阅管理"), 520, 400);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  setPalette(pal);
  setAutoFillBackground(true);
  new TCaptionStripFrame(this, Q("订阅管理"), TDragRuleKind::CloseButton);
  auto button = [this](const char* caption, int x, int y, int w) {
    TPNGButton* b = SkinDialogButton(this, Q(caption), w, 24);
    b->move(x, y);
    return b;
  };
  btnViewPaper = button("报纸", 14, 34, 60);
  btnViewMagazine = button("期刊", 78, 34, 60);
  // Both catalogue lists take the same place, and ViewMagazines shows one of them at a time.
  lsvPaper = OneColumnList(this, QRect(14, 64, 210, 270));
  lsvMagazine = OneColumnList(this, QRect(14, 64, 210, 270));
  lsvProgram = OneColumnList(this, QRect(296, 64, 210, 270));
  btnAddProgram = button(">>", 236, 120, 48);
  btnAddProgram->setToolTip(Q("增加到订阅箱"));
  btnDeleteProgram = button("<<", 236, 160, 48);
  btnDeleteProgram->setToolTip(Q("从订阅箱移除"));
  btnUp = button("上移", 236, 220, 48);
  btnDown = button("下移", 236, 260, 48);
  btnFirstPage = button("|<", 14, 340, 34);
  btnPreviousPage = button("<", 52, 340, 34);
  lblPageIndex = new QLabel(Q("1/1"), this);
  lblPageIndex->setAlignment(Qt::AlignCenter);
  lblPageIndex->setGeometry(90, 340, 58, 24);
  btnNextPage = button(">", 152, 340, 34);
  btnLastPage = button(">|", 190, 340, 34);
  btnOk = button("确定", 360, 362, 64);
  btnCancel = button("取消", 436, 362, 64);
  connect(btnViewPaper, &QAbstractButton::clicked, this, [this] { ViewMagazines(false); });
  connect(btnViewMagazine, &QAbstractButton::clicked, this, [this] { ViewMagazines(true); });
  connect(btnAddProgram, &QAbstractButton::clicked, this, [this] { AddProgram(); });
  connect(btnDeleteProgram, &QAbstractButton::clicked, this, [this] { DeleteProgram(); });
  connect(btnUp, &QAbstractButton::clicked, this, [this] { MoveUp(); });
  connect(btnDown, &QAbstractButton::clicked, this, [this] { MoveDown(); });
  connect(btnFirstPage, &QAbstractButton::clicked, this, [this] { btnFirstPageClick(); });
  connect(btnPreviousPage, &QAbstractButton::clicked, this, [this] { btnPreviousPageClick(); });
  connect(btnNextPage, &QAbstractButton::clicked, this, [this] { btnNextPageClick(); });
  connect(btnLastPage, &QAbstractButton::clicked, this, [this] { btnLastPageClick(); });
  connect(btnOk, &QAbstractButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(lsvPaper, &QTreeWidget::itemDoubleClicked, this, [this] { AddProgram(); });
  connect(lsvMagazine, &QTreeWidget::itemDoubleClicked, this, [this] { AddProgram(); });
  connect(lsvProgram, &QTreeWidget::itemDoubleClicked, this, [this] { DeleteProgram(); });

  // Kind 1 is papers, kind 2 magazines. Both first pages are filled here, so switching between
  // them later needs no refill.
  FillList(1, 1);
  UpdatePager(1, 1);
  FillList(1, 2);
  lsvMagazine->hide();
  ReadSubscriptions();
}

// A file that cannot be loaded gives an empty list. Lines without an id are not shown, and OK then
// writes the file without them.
void TfrmProgram::ReadSubscriptions() {
  TSubscriptions file;
  file.Load(subscribesFile_);
  for (const std::string& line : file.Lines()) {
    int id = -1;
    if (!SubscriptionLineId(line, &id)) continue;
    bool listed = false;
    for (int i = 0; i < lsvProgram->topLevelItemCount(); ++i)
      listed = listed || IdOf(lsvProgram->topLevelItem(i)) == id;
    if (listed) continue;
    TPaperEntry e;
    const int index = source_.PaperIndex(id);
    // An id the catalogue does not know now (offline, not yet listed) stays, by its number.
    if (index >= 0 && source_.PaperAt(index, &e))
      lsvProgram->addTopLevelItem(Entry(Q(e.name), id, e.type == 1 ? 0 : 1));
    else
      lsvProgram->addTopLevelItem(Entry(QString::number(id), id, 0));
  }
}

// Rounds up, so a part-filled last page counts: 41 papers give (41 + 19) / 20 = 3 pages, and none
// give 0. The clamp keeps the paper count within the total, so the magazine count is what remains.
int TfrmProgram::PageCountOf(int kind) {
  const int total = source_.PaperCount();
  const int papers = std::clamp(source_.PaperCountByType(1), 0, total);
  const int count = kind == 1 ? papers : std::max(0, total - papers);
  return (count + kListPage - 1) / kListPage;
}

void TfrmProgram::FillList(int page, int kind) {
  TMorvexListView* list = kind == 1 ? lsvPaper : lsvMagazine;
  // Deletes the old items, so no pointer to a catalogue row may be held across a page change.
  list->clear();
  const int total = source_.PaperCount();
  const int papers = std::clamp(source_.PaperCountByType(1), 0, total);
  // Magazines start right after the papers. With 45 papers among 70 entries, page 2 of the
  // magazines starts at 45 + 20 = 65 and ends with entry 69.
  const int first = (kind == 1 ? 0 : papers) + kListPage * (page - 1);
  const int end = kind == 1 ? papers : total;
  for (int i = std::max(first, 0); i < std::min(end, first + kListPage); ++i) {
    TPaperEntry e;
    // An entry the source cannot supply is left out, so a page may show fewer than 20 rows.
    if (source_.PaperAt(i, &e)) list->addTopLevelItem(Entry(Q(e.name), e.id, kind == 1 ? 0 : 1));
  }
}

void TfrmProgram::UpdatePager(int page, int kind) {
  const int pages = PageCountOf(kind);
  // Only the local copy becomes 0, which turns off all four buttons; the stored page number stays
  // as it was.
  if (pages == 0) page = 0;
  lblPageIndex->setText(pages == 0 ? Q("0/0") : QString("%1/%2").arg(page).arg(pages));
  btnFirstPage->setEnabled(page > 1);
  btnPreviousPage->setEnabled(page > 1);
  btnLastPage->setEnabled(page < pages);
  btnNextPage->setEnabled(page < pages);
}

// Each kind keeps its own page number, so going back to a list finds it on the page where it was
// left.
void TfrmProgram::ViewMagazines(bool on) {
  viewMagazines_ = on;
  lsvPaper->setVisible(!on);
  lsvMagazine->setVisible(on);
  UpdatePager(VisiblePage(), VisibleKind());
}

// Each showing starts with the papers, with the keyboard focus in their list and the first row
// current.
void TfrmProgram::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  ViewMagazines(false);
  lsvPaper->setFocus();
  if (lsvPaper->topLevelItemCount() > 0) lsvPaper->setCurrentItem(lsvPaper->topLevelItem(0));
}

void TfrmProgram::btnFirstPageClick() {
  // VisiblePage returns a reference, so this changes paperPage_ or magazinePage_ itself.
  VisiblePage() = 1;
  FillList(VisiblePage(), VisibleKind());
  UpdatePager(VisiblePage(), VisibleKind());
}

void TfrmProgram::btnPreviousPageClick() {
  if (VisiblePage() <= 1) return;
  --VisiblePage();
  FillList(VisiblePage(), VisibleKind());
  UpdatePager(VisiblePage(), VisibleKind());
}

void TfrmProgram::btnNextPageClick() {
  // The page count is taken afresh from the source on each click, so a catalogue that has grown
  // can be paged further, even before the label shows it.
  if (VisiblePage() >= PageCountOf(VisibleKind())) return;
  ++VisiblePage();
  FillList(VisiblePage(), VisibleKind());
  UpdatePager(VisiblePage(), VisibleKind());
}

void TfrmProgram::btnLastPageClick() {
  // An empty catalogue has 0 pages, but the stored page stays at 1 or more; page 0 would make
  // FillList count from 20 entries before the start.
  VisiblePage() = std::max(1, PageCountOf(VisibleKind()));
  FillList(VisiblePage(), VisibleKind());
  UpdatePager(VisiblePage(), VisibleKind());
}

void TfrmProgram::AddProgram() {
  QTreeWidgetItem* chosen = Visible()->currentItem();
  if (!chosen || !chosen->isSelected()) return;
  const int id = IdOf(chosen);
  // Checked before the limit, so choosing a paper already listed selects its row even when the
  // list is full.
  for (int i = 0; i < lsvProgram->topLevelItemCount(); ++i)
    if (IdOf(lsvProgram->topLevelItem(i)) == id) return SelectOnly(lsvProgram, lsvProgram->topLevelItem(i));
  if (lsvProgram->topLevelItemCount() >= static_cast<int>(kMaxSubscriptions)) {
    ShowMessageBox(this, Q(kProgramFullText), Q(kApplicationTitle), MB_ICONINFORMATION);
    return;
  }
  // The catalogue list keeps its own item and deletes it on the next refill, so the subscription
  // list needs a copy.
  QTreeWidgetItem* copy = chosen->clone();
  lsvProgram->addTopLevelItem(copy);
  SelectOnly(lsvProgram, copy);
}

void TfrmProgram::DeleteProgram() {
  QTreeWidgetItem* item = lsvProgram->currentItem();
  if (!item || !item->isSelected()) return;
  const int at = lsvProgram->indexOfTopLevelItem(item);
  // Taking the item out passes its ownership to us, hence the delete.
  delete lsvProgram->takeTopLevelItem(at);
  const int count = lsvProgram->topLevelItemCount();
  // The row that moves up into the gap is selected, or the new last row: after deleting row 2 of
  // rows 0 to 2, min(2, 1) gives row 1. Repeated clicks therefore go on deleting.
  SelectOnly(lsvProgram, count == 0 ? nullptr : lsvProgram->topLevelItem(std::min(at, count - 1)));
}

void TfrmProgram::MoveUp() {
  QTreeWidgetItem* item = lsvProgram->currentItem();
  if (!item || !item->isSelected()) return;
  const int at = lsvProgram->indexOfTopLevelItem(item);
  if (at <= 0) return;
  QTreeWidgetItem* taken = lsvProgram->takeTopLevelItem(at);
  lsvProgram->insertTopLevelItem(at - 1, taken);
  // Selected again after being taken out, so further clicks keep moving the same paper.
  SelectOnly(lsvProgram, taken);
}

void TfrmProgram::MoveDown() {
  QTreeWidgetItem* item = lsvProgram->currentItem();
  if (!item || !item->isSelected()) return;
  const int at = lsvProgram->indexOfTopLevelItem(item);
  if (at < 0 || at + 1 >= lsvProgram->topLevelItemCount()) return;
  QTreeWidgetItem* taken = lsvProgram->takeTopLevelItem(at);
  // The index counts in the list without the taken row: from A, B, C, taking A leaves B, C, and
  // inserting at 1 gives B, A, C.
  lsvProgram->insertTopLevelItem(at + 1, taken);
  SelectOnly(lsvProgram, taken);
}

std::vector<int> TfrmProgram::ProgramIds() const {
  std::vector<int> ids;
  for (int i = 0; i < lsvProgram->topLevelItemCount(); ++i) ids.push_back(IdOf(lsvProgram->topLevelItem(i)));
  return ids;
}

void TfrmProgram::btnOkClick() {
  TSubscriptions list;
  for (int id : ProgramIds()) list.Lines().push_back(std::to_string(id));
  // When saving fails the dialog stays open with its list unchanged, so the user can try again or
  // cancel.
  if (!list.Save(subscribesFile_)) {
    ShowMessageBox(this, Q(kSubscriptionWriteFailedText), Q(kApplicationTitle), MB_ICONWARNING);
    return;
  }
  accept();
}

void TfrmProgram::keyPressEvent(QKeyEvent* e) {
  // Handled before the table is looked at, so Esc works without one too.
  if (e->key() == Qt::Key_Escape) return reject();
  if (e->key() == Qt::Key_Shift || e->key() == Qt::Key_Control || !hotKeys_) return QDialog::keyPressEvent(e);
  switch (hotKeys_->FindHotKeyCommand(VirtualKeyOf(*e), KeyFlagsOf(*e))) {
    // Command 13 moves the focus back, 14 moves it forward, and 21 closes the dialog without
    // saving.
    case 13:
      focusNextPrevChild(false);
      return;
    case 14:
      focusNextPrevChild(true);
      return;
    case 21:
      reject();
      return;
    default:
      QDialog::keyPressEvent(e);
  }
}
