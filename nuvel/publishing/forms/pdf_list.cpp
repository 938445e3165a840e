#include "nuvel/publishing/forms/pdf_list.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

#include "nuvel/publishing/forms/content_window.h"
#include "nuvel/publishing/publish_paths.h"

using publishing::TPublishItem;

TfrmPdfList::TfrmPdfList(TContentWindow& window, QWidget* parent) : QWidget(parent), window_(window) {
  resize(253, 529);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* strip = new QLabel("简介说明", this);
  layout->addWidget(strip);
  description_ = new QPlainTextEdit(this);
  description_->setFixedHeight(137 - strip->sizeHint().height());
  layout->addWidget(description_);
  count_ = new QLabel(this);
  layout->addWidget(count_);
  list_ = new TMorvexListView(this);
  list_->setColumnCount(2);
  list_->setHeaderLabels({"标题", "文件名"});
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  layout->addWidget(list_, 1);
  auto* sort = new QPushButton("按标题排序", this);
  sort->setEnabled(false);  // sorting and the other edits come with the page editing
  layout->addWidget(sort);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { miOpenClick(); });
  connect(description_, &QPlainTextEdit::textChanged, this, [this] {
    if (publish_) publish_->FPaperDescription = description_->toPlainText().toStdString();
  });
}

QString TfrmPdfList::RowCaption(const TPublishItem& item, int rows) const {
  if (!item.FTitle.empty()) return QString::fromStdString(item.FTitle);
  const bool paper = publish_ && publish_->FTemplate.strMainType == "1";
  const int digits = static_cast<int>(QString::number(rows).size());
  return QString("第%1%2").arg(item.FPartID, digits, 10, QChar('0')).arg(paper ? "版" : "页");
}

void TfrmPdfList::LoadFromPublish(publishing::TContentPublish* publish) {
  publish_ = publish;
  list_->clear();
  count_->clear();
  if (!publish_) return;
  const int rows = static_cast<int>(publish_->FItems.size());
  for (const auto& item : publish_->FItems) {
    auto* row =
        new QTreeWidgetItem(QStringList{RowCaption(*item, rows), QString::fromStdString(item->FFileName)});
    row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(item.get())));
    list_->addTopLevelItem(row);
  }
  const bool paper = publish_->FTemplate.strMainType == "1";
  count_->setText(QString("待上传列表 共%1%2").arg(rows).arg(paper ? "版" : "页"));
  const QSignalBlocker quiet(description_);
  description_->setPlainText(QString::fromStdString(publish_->FPaperDescription));
}

void TfrmPdfList::RefreshCaption() {
  const int rows = list_->topLevelItemCount();
  for (int i = 0; i < rows; ++i) {
    QTreeWidgetItem* row = list_->topLevelItem(i);
    const auto* item = static_cast<const TPublishItem*>(row->data(0, Qt::UserRole).value<void*>());
    if (item) row->setText(0, RowCaption(*item, rows));
  }
}

bool TfrmPdfList::OpenRow(int row) {
  if (!publish_ || row < 0 || row >= list_->topLevelItemCount()) return false;
  const std::string name = list_->topLevelItem(row)->text(1).toStdString();
  std::string native;
  if (!publishing::NativePathOf(publishing::LocalPagePath(publish_->FTemplate.LocalDir, name), native))
    return false;
  if (!QFileInfo::exists(QString::fromStdString(native))) return false;
  window_.OpenPdfFile(native);
  window_.SetCurrentPart(kContentDocumentPaper, row + 1);
  window_.FitToWidth(false);
  return true;
}

void TfrmPdfList::miOpenClick() {
  if (QTreeWidgetItem* row = list_->currentItem(); row && row->isSelected())
    OpenRow(list_->indexOfTopLevelItem(row));
}
