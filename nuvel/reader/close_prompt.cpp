/*
 * Builds the fixed-layout reminder and wires its buttons. Accept and reject say only whether the
 * user confirmed; the choice itself stays in the public radio buttons and check box for the caller
 * to read afterwards.
 */
#include "nuvel/reader/close_prompt.h"

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

namespace {
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
}  // namespace

TFrmPrompt::TFrmPrompt(QWidget* owner, bool closeMin) : QDialog(owner) {
  SetUpSkinnedWindow(this, Q("关闭提醒"), 317, 193);
  frame = new TCaptionStripFrame(this, Q("关闭提醒"), TDragRuleKind::CloseButton);
  // The title's close button answers as cancel does.
  QObject::disconnect(frame->btnClose, nullptr, this, nullptr);
  // Rejecting ends the dialog with a result, so a caller waiting for one cannot mistake the title
  // button for a confirmation.
  connect(frame->btnClose, &QAbstractButton::clicked, this, &QDialog::reject);
  auto* text = new QLabel(Q("你关闭了晨星阅览主窗体，你是想："), this);
  text->setGeometry(24, 36, 280, 20);
  rbMin = new QRadioButton(Q("最小化到系统托盘区"), this);
  rbMin->setGeometry(40, 64, 250, 20);
  rbClose = new QRadioButton(Q("关闭 晨星阅览 Nuvel Reader"), this);
  rbClose->setGeometry(40, 90, 250, 20);
  (closeMin ? rbMin : rbClose)->setChecked(true);
  chkNotPrompt = new QCheckBox(Q("以后不再出现该提醒"), this);
  chkNotPrompt->setGeometry(24, 122, 250, 20);
  btnOK = SkinDialogButton(this, Q("确定"), 64, 24);
  btnOK->move(150, 154);
  btnCancel = SkinDialogButton(this, Q("取消"), 64, 24);
  btnCancel->move(226, 154);
  connect(btnOK, &QAbstractButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
  // Subtracting half the dialog's size centres it: at 317 by 193 over an owner centred on (499,
  // 399), the corner goes to (341, 303).
  if (owner) move(owner->geometry().center() - rect().center());
}
