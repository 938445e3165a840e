/*
 * Shows the parts of a paper as pages of clickable labels, reusing one fixed set of widgets for
 * whichever records the current page covers. The count is set first, then the texts, then a part
 * is selected, which turns to its page, colours its label and shows the window. Record i belongs
 * to widget i % kPerPage, and Paint sets on that widget just what differs from what it last got.
 * Mouse events go the other way, from widget to record number, and a release hands the part number
 * to OnOpenPart.
 */
#include "nuvel/reader/page_index.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <algorithm>
#include <cstdio>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

QPoint PartLabelPosition(int i) {
  const int onPage = i % TfrmPaperIndex::kPerPage;
  // Label 17 is third in the right column: x is 266 and y is 2 * 18 + 32 = 68.
  return QPoint(onPage > 14 ? 266 : 16, (i % 15) * 18 + 32);
}

std::string PartLabelText(bool readingMode, int part, const std::string& title) {
  char number[32];
  if (!readingMode) {
    std::snprintf(number, sizeof number, "第%3d页", part);
    return number;
  }
  if (title.find("第") != std::string::npos && title.find("版") != std::string::npos) return title;
  std::snprintf(number, sizeof number, "第%3d版", part);
  return std::string(number) + "      " + title;
}

TfrmPaperIndex::TfrmPaperIndex(QWidget* parent) : QDialog(parent) {
  SetUpSkinnedWindow(this, Q("版面导航"), 508, 360);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  setPalette(pal);
  setAutoFillBackground(true);
  new TCaptionStripFrame(this, Q("版面导航"), TDragRuleKind::CloseButton);
  lblPaperName = new QLabel(this);
  lblPaperName->setGeometry(16, 302, 476, 16);
  QFont font(Q("宋体"));
  font.setPointSize(9);
  // A label keeps its place on every page; its fixed size spares a relayout per new text.
  for (int k = 0; k < kPerPage; ++k) {
    QLabel* l = new QLabel(this);
    l->setFixedSize(236, 16);
    l->move(PartLabelPosition(k));
    l->setCursor(Qt::PointingHandCursor);
    l->setFont(font);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->hide();
    l->installEventFilter(this);
    shown_[k] = l;
  }
  shownRecord_.fill(-1);
  lblPageIndex = new QLabel(Q("1/1"), this);
  lblPageIndex->setGeometry(16, 322, 60, 24);
  lblPageIndex->setFixedSize(60, 24);
  auto button = [this](const char* caption, int x, int w) {
    TPNGButton* b = SkinDialogButton(this, Q(caption), w, 24);
    b->move(x, 322);
    return b;
  };
  btnFirstPage = button("第一页", 200, 64);
  btnPreviousPage = button("上一页", 270, 64);
  btnNextPage = button("下一页", 340, 64);
  btnLastPage = button("最后一页", 410, 80);
  connect(btnFirstPage, &QAbstractButton::clicked, this, [this] { ShowIndexPage(0); });
  connect(btnPreviousPage, &QAbstractButton::clicked, this, [this] { ShowIndexPage(page_ - 1); });
  connect(btnNextPage, &QAbstractButton::clicked, this, [this] { ShowIndexPage(page_ + 1); });
  connect(btnLastPage, &QAbstractButton::clicked, this, [this] { ShowIndexPage(pageCount_ - 1); });
}

// The page count rounds up: 61 parts give (61 + 29) / 30 = 3 pages. page_ keeps its old value,
// which ShowIndexPage clamps, and BuiltFor stops matching the former paper until SetBuiltFor is
// called again.
void TfrmPaperIndex::SetPartCount(int count) {
  count = std::max(0, count);
  labels_.assign(static_cast<size_t>(count), TPartLabel{});
  for (int i = 0; i < count; ++i) {
    labels_[i].tag = i + 1;
    labels_[i].colour = kNormal;
  }
  partCount_ = count;
  pageCount_ = (count + kPerPage - 1) / kPerPage;
  builtPaper_ = -1;
  shownRecord_.fill(-1);
  for (QLabel* l : shown_) l->hide();
}

void TfrmPaperIndex::SetLabel(int i, std::string text) {
  if (i < 0 || i >= partCount_) return;
  labels_[i].text = std::move(text);
  // Paint compares record numbers, not texts, so the slot must forget its record or a new text for
  // the same record would not reach the widget.
  if (shownRecord_[i % kPerPage] == i) shownRecord_[i % kPerPage] = -1;
  Paint(i);
}

QLabel* TfrmPaperIndex::LabelWidget(int i) const {
  if (i < page_ * kPerPage || i >= std::min(partCount_, (page_ + 1) * kPerPage)) return nullptr;
  return shown_[i % kPerPage];
}

void TfrmPaperIndex::Paint(int i) {
  QLabel* l = LabelWidget(i);
  if (!l) return;
  const int k = i % kPerPage;
  if (shownRecord_[k] != i) {
    shownRecord_[k] = i;
    const QString text = QString::fromStdString(labels_[i].text);
    l->setText(text);
    l->setToolTip(text);
  }
  // The slots start at colour 0, which none of the three label colours equals, so the first paint
  // sets the palette. SetPartCount leaves this array alone because the widgets keep their
  // palettes.
  if (shownColour_[k] != labels_[i].colour) {
    shownColour_[k] = labels_[i].colour;
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgb(labels_[i].colour));
    l->setPalette(pal);
  }
}

void TfrmPaperIndex::ShowIndexPage(int page) {
  // An index without pages, or a page beyond either end, shows the nearest page.
  page_ = std::clamp(page, 0, std::max(0, pageCount_ - 1));
  // With 61 parts, page 2 covers records 60 to 60: one label is shown and the other 29 slots are
  // hidden.
  const int first = page_ * kPerPage, last = std::min(first + kPerPage, partCount_);
  for (int k = 0; k < kPerPage; ++k) {
    QLabel* l = shown_[k];
    if (first + k < last) {
      Paint(first + k);
      // isHidden gives the label's own state; isVisible would also be false while the dialog
      // itself is closed.
      if (l->isHidden()) l->show();
    } else if (!l->isHidden()) {
      l->hide();
    }
  }
  btnNextPage->setEnabled(page_ < pageCount_ - 1);
  btnLastPage->setEnabled(page_ < pageCount_ - 1);
  btnPreviousPage->setEnabled(page_ != 0);
  btnFirstPage->setEnabled(page_ != 0);
  lblPageIndex->setText(QString("%1/%2").arg(page_ + 1).arg(pageCount_));
}

// Clears the colours of the whole list first, so no earlier current or hover mark survives. Part
// 31 is record 30 and opens page (31 - 1) / 30 = 1, the second one. A part below 1 opens the first
// page and marks the first label.
void TfrmPaperIndex::SelectPart(int part) {
  for (TPartLabel& l : labels_) l.colour = kNormal;
  currentPart_ = part;
  ShowIndexPage(part < 1 ? 0 : (part - 1) / kPerPage);
  // A part beyond the count has no label to mark.
  const int i = part < 1 ? 0 : part - 1;
  if (i < partCount_) {
    labels_[i].colour = kCurrent;
    Paint(i);
  }
  show();
  raise();
}

void TfrmPaperIndex::LabelEnter(int i) {
  if (i < 0 || i >= partCount_) return;
  labels_[i].colour = kHover;
  Paint(i);
}

void TfrmPaperIndex::LabelLeave(int i) {
  if (i < 0 || i >= partCount_) return;
  labels_[i].colour = labels_[i].tag == currentPart_ ? kCurrent : kNormal;
  Paint(i);
}

void TfrmPaperIndex::OpenPart(int i) {
  if (i < 0 || i >= partCount_) return;
  // The number is copied before the callback runs, since the callback may refill the labels
  // through SetPartCount. The window is hidden first, so it does not cover what the callback
  // shows.
  const int part = labels_[i].tag;
  hide();
  if (OnOpenPart) OnOpenPart(part);
  close();
}

bool TfrmPaperIndex::eventFilter(QObject* watched, QEvent* e) {
  for (int k = 0; k < kPerPage; ++k) {
    if (watched != shown_[k]) continue;
    // A widget has no fixed record: slot 4 stands for record 4 on page 0 and for record 64 on page
    // 2.
    const int i = page_ * kPerPage + k;
    switch (e->type()) {
      case QEvent::Enter:
        LabelEnter(i);
        break;
      case QEvent::Leave:
        LabelLeave(i);
        break;
      case QEvent::MouseButtonRelease:
        OpenPart(i);
        return true;
      default:
        break;
    }
    break;
  }
  return QDialog::eventFilter(watched, e);
}

void TfrmPaperIndex::keyPressEvent(QKeyEvent* e) {
  // QDialog would answer Escape with reject() and its signals; here the window just disappears and
  // keeps its state.
  if (e->key() == Qt::Key_Escape) return hide();
  QDialog::keyPressEvent(e);
}
