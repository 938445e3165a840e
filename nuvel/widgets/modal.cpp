#include "nuvel/widgets/modal.h"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include "nuvel/widgets/message_loop.h"
#include "platform/message.h"

namespace {

MessageBoxFunction& BoxFunction() {
  static MessageBoxFunction fn;
  return fn;
}

// A modal loop must not hold a thread that sent us a message (the dispatcher would stall).
void ReleaseSender() {
  if (plat::InSendMessage()) plat::ReplyMessage(0);
}

int RealMessageBox(QWidget* owner, const QString& text, const QString& caption, int kind) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (kind & 0xF0) {
    case MB_ICONERROR:
      icon = QMessageBox::Critical;
      break;
    case MB_ICONQUESTION:
      icon = QMessageBox::Question;
      break;
    case MB_ICONWARNING:
      icon = QMessageBox::Warning;
      break;
    case MB_ICONINFORMATION:
      icon = QMessageBox::Information;
      break;
  }
  QMessageBox box(icon, caption, text, QMessageBox::NoButton, owner);
  // The texts carry names and remarks from peers: shown as they are, never as markup.
  box.setTextFormat(Qt::PlainText);
  switch (kind & 0xF) {
    case MB_OKCANCEL:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      // The reader's texts name the buttons ("单击"确定"重试").
      box.button(QMessageBox::Ok)->setText(QString::fromUtf8("确定"));
      box.button(QMessageBox::Cancel)->setText(QString::fromUtf8("取消"));
      break;
    case MB_YESNO:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
  }
  switch (box.exec()) {
    case QMessageBox::Ok:
      return IDOK;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    default:
      return IDCANCEL;
  }
}

}  // namespace

int ShowModal(QDialog* dialog) {
  if (!dialog || EndRequested()) return QDialog::Rejected;
  ReleaseSender();
  return dialog->exec();
}

int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, int kind) {
  if (EndRequested()) return (kind & 0xF) == MB_YESNO ? IDNO : IDCANCEL;
  ReleaseSender();
  if (BoxFunction()) return BoxFunction()(owner, text, caption, kind);
  return RealMessageBox(owner, text, caption, kind);
}

void SetMessageBoxFunction(MessageBoxFunction fn) { BoxFunction() = std::move(fn); }
