/*
 * Lets the user pick one of six operations with radio buttons and returns the choice as a number.
 * OK and Enter both go through Confirm, which stores the number before accepting; Cancel and
 * Escape reject and leave it unset.
 */
#include "nuvel/publishing/forms/content_mgr_dialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

TdlgContentMgr::TdlgContentMgr(QWidget* parent) : TPublishDialogFrame(parent) {
  setWindowTitle("内容管理");
  setFixedSize(318, 230);
  close_ = AddTitleStrip("内容管理");

  auto* box = new QGroupBox("选择操作类型：", this);
  box->setGeometry(16, 28, 286, 152);
  auto* layout = new QVBoxLayout(box);
  layout->setSpacing(2);
  radios_ = new QButtonGroup(this);
  const char* const items[] = {"(&1)新建模板",         "(&2)打开模板",         "(&3)新建内容发布",
                               "(&4)打开内容发布文件", "(&5)新建视频播报发布", "(&6)打开视频播报发布"};
  // The loop index is the button's id and later the operation number, while the labels count from
  // 1: "(&3)" has id 2.
  for (int i = 0; i < 6; ++i) {
    auto* r = new QRadioButton(items[i], box);
    radios_->addButton(r, i);
    layout->addWidget(r);
  }
  radios_->button(0)->setChecked(true);
  ok_ = new QPushButton("确定", this);
  ok_->setGeometry(134, 192, 80, 26);
  cancel_ = new QPushButton("取消", this);
  cancel_->setGeometry(222, 192, 80, 26);
  connect(ok_, &QPushButton::clicked, this, [this] { Confirm(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Must follow the creation of the controls, since findChildren returns only those that already
  // exist.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  if (QScreen* screen = QApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

void TdlgContentMgr::Confirm() {
  // checkedId gives -1 when no button is checked; max turns that into operation 0 before the cast
  // to an unsigned type.
  FOperation = static_cast<uint8_t>(std::max(0, radios_->checkedId()));
  accept();
}

bool TdlgContentMgr::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      Confirm();
      return true;
    }
    if (key == Qt::Key_Escape) {
      reject();
      return true;
    }
  }
  return TPublishDialogFrame::eventFilter(watched, event);
}

void TdlgContentMgr::keyPressEvent(QKeyEvent* event) {
  // Keys that reach the dialog itself take the same path as those filtered from its controls.
  if (eventFilter(this, event)) return;
  TPublishDialogFrame::keyPressEvent(event);
}
