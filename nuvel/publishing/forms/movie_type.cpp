/*
 * Lets the user pick types from a server catalogue, shown as a tree, into a two-column list of
 * codes and names. SetChosen and GetChosen carry that list in and out, and the buttons and double
 * clicks share two handlers that act on the selected entry. The catalogue is fetched at the first
 * show. OK and Cancel only set the dialog result: the list keeps its edits after either, so the
 * result tells whether they count.
 */
#include "nuvel/publishing/forms/movie_type.h"

#include <QApplication>
#include <QHeaderView>

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TfrmMovieType::TfrmMovieType(publishing::TVideoHost& video, publishing::TPublishHost& host, QWidget* parent)
    : TPublishDialogFrame(parent), video_(video), host_(host) {
  setWindowTitle("视频内容发布");
  setFixedSize(551, 425);
  AddTitleStrip("视频内容发布");
  lsvTypes = new QTreeWidget(this);
  lsvTypes->setGeometry(10, 30, 250, 340);
  lsvTypes->setHeaderHidden(true);
  lsvMovieTypes = new QTreeWidget(this);
  lsvMovieTypes->setGeometry(291, 30, 250, 340);
  lsvMovieTypes->setRootIsDecorated(false);
  lsvMovieTypes->setHeaderLabels({"类型编码", "视频类型"});
  lsvMovieTypes->header()->resizeSection(0, 100);
  lsvMovieTypes->header()->resizeSection(1, 150);
  lsvMovieTypes->setSelectionBehavior(QAbstractItemView::SelectRows);
  btnAdd = new QPushButton(">>", this);
  btnAdd->setGeometry(264, 160, 24, 24);
  btnAdd->setToolTip("增加到订阅箱");
  btnRemove = new QPushButton("<<", this);
  btnRemove->setGeometry(264, 196, 24, 24);
  btnRemove->setToolTip("从订阅箱移除");
  btnSave = new QPushButton("确定", this);
  btnSave->setGeometry(371, 386, 80, 26);
  btnCancel = new QPushButton("取消", this);
  btnCancel->setGeometry(461, 386, 80, 26);
  connect(btnAdd, &QPushButton::clicked, this, [this] { lsvTypesDblClick(); });
  connect(lsvTypes, &QTreeWidget::itemDoubleClicked, this, [this] { lsvTypesDblClick(); });
  connect(btnRemove, &QPushButton::clicked, this, [this] { lsvMovieTypesDblClick(); });
  connect(lsvMovieTypes, &QTreeWidget::itemDoubleClicked, this, [this] { lsvMovieTypesDblClick(); });
  connect(btnSave, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmMovieType::showEvent(QShowEvent* event) {
  TPublishDialogFrame::showEvent(event);
  // A window gets a show event each time it is shown again, so loaded_ keeps the server from being
  // asked twice.
  if (!loaded_) LoadTypes();
}

void TfrmMovieType::SetChosen(const Rows& rows) {
  lsvMovieTypes->clear();
  for (const auto& [code, name] : rows)
    lsvMovieTypes->addTopLevelItem(new QTreeWidgetItem({Q(code), Q(name)}));
}

TfrmMovieType::Rows TfrmMovieType::GetChosen() const {
  Rows rows;
  for (int i = 0; i < lsvMovieTypes->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* r = lsvMovieTypes->topLevelItem(i);
    rows.emplace_back(r->text(0).toStdString(), r->text(1).toStdString());
  }
  return rows;
}

void TfrmMovieType::LoadTypes() {
  // Set before the fetch, so a failed load is not repeated at the next show.
  loaded_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const int count = publishing::LoadMovieTypes(video_, catalogue_, kMaxTypes);
  lsvTypes->clear();
  const auto& nodes = catalogue_.Nodes();
  // made[i] is the tree item of nodes[i], so a parent index finds its item directly; a negative
  // parent marks a root. Parents -1, 0, 0 give one top item with two children.
  std::vector<QTreeWidgetItem*> made(nodes.size(), nullptr);
  QList<QTreeWidgetItem*> top;
  // Nodes come parents first, so each parent's item exists when its children are made.
  for (size_t i = 0; i < nodes.size(); ++i) {
    made[i] = new QTreeWidgetItem({Q(nodes[i].text)});
    if (nodes[i].parent < 0)
      top.push_back(made[i]);
    else
      made[static_cast<size_t>(nodes[i].parent)]->addChild(made[i]);
  }
  lsvTypes->addTopLevelItems(top);
  // The normal cursor is back before the message box can open. The tree keeps what catalogue_
  // holds even when a problem is reported.
  QApplication::restoreOverrideCursor();
  if (const auto problem = publishing::MovieTypesProblem(count))
    host_.MessageBox(*problem, publishing::MessageIcon::Error, publishing::kErrorCaption);
}

void TfrmMovieType::lsvTypesDblClick() {
  QTreeWidgetItem* node = lsvTypes->currentItem();
  if (!node || !node->isSelected()) return;
  const std::string text = node->text(0).toStdString();
  // Text without a colon is not taken as a type, so such a node adds nothing.
  if (text.find(':') == std::string::npos) return;
  const auto [code, name] = publishing::TMovieTypeCatalogue::Chosen(text);
  // Duplicates are found by code alone: a listed code is refused even under another name.
  for (int i = 0; i < lsvMovieTypes->topLevelItemCount(); ++i)
    if (lsvMovieTypes->topLevelItem(i)->text(0).toStdString() == code) return;
  lsvMovieTypes->addTopLevelItem(new QTreeWidgetItem({Q(code), Q(name)}));
}

void TfrmMovieType::lsvMovieTypesDblClick() {
  QTreeWidgetItem* row = lsvMovieTypes->currentItem();
  if (!row || !row->isSelected()) return;
  // Deleting a tree item also takes it out of its tree.
  delete row;
}
