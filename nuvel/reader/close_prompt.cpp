#include "nuvel/reader/close_prompt.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

namespace {
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
}  // namespace

TFrmPrompt::TFrmPrompt(QWidget* owner, bool closeMin) : QDialog(owner) {
  setWindowTitle(Q("关闭提醒"));
  setFixedSize(317, 193);
  QPalette lightBlue = palette();
  lightBlue.setColor(QPalette::Window, QColor(0xDE, 0xEB, 0xF7));
  setPalette(lightBlue);
  setAutoFillBackground(true);
  auto* text = new QLabel(Q("你关闭了晨星阅览主窗体，你是想："), this);
  text->setGeometry(24, 20, 280, 20);
  rbMin = new QRadioButton(Q("最小化到系统托盘区"), this);
  rbMin->setGeometry(40, 52, 250, 20);
  rbClose = new QRadioButton(Q("关闭 晨星阅览 Nuvel Reader"), this);
  rbClose->setGeometry(40, 80, 250, 20);
  (closeMin ? rbMin : rbClose)->setChecked(true);
  chkNotPrompt = new QCheckBox(Q("以后不再出现该提醒"), this);
  chkNotPrompt->setGeometry(24, 116, 250, 20);
  btnOK = new QPushButton(Q("确定"), this);
  btnOK->setGeometry(150, 152, 64, 24);
  btnOK->setDefault(true);
  btnCancel = new QPushButton(Q("取消"), this);
  btnCancel->setGeometry(226, 152, 64, 24);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  if (owner) move(owner->geometry().center() - rect().center());
}
