#include "nuvel/widgets/modal.h"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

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
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (kind & 0xF) {
    case MB_OKCANCEL:
      buttons = QMessageBox::Ok | QMessageBox::Cancel;
      break;
    case MB_YESNOCANCEL:
      buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
      break;
    case MB_YESNO:
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
    default:
      break;
  }
  box.setStandardButtons(buttons);
  // The reader's texts name the buttons ("单击"确定"重试"), and a box shown before the
  // toolkit's translations are loaded would say "OK".
  static const std::pair<QMessageBox::StandardButton, const char*> kTexts[] = {{QMessageBox::Ok, "确定"},
                                                                               {QMessageBox::Cancel, "取消"},
                                                                               {QMessageBox::Yes, "是"},
                                                                               {QMessageBox::No, "否"}};
  for (const auto& [button, text] : kTexts)
    if (QAbstractButton* b = box.button(button)) b->setText(QString::fromUtf8(text));
  // The first button is the default, the second where the caller asks for it.
  const QMessageBox::StandardButton first = (buttons & QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes;
  const QMessageBox::StandardButton second =
      (buttons & QMessageBox::Ok) ? QMessageBox::Cancel : QMessageBox::No;
  box.setDefaultButton((kind & MB_DEFBUTTON2) && (buttons & second) ? second : first);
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

int StandardAnswer(int id) {
  switch (id) {
    case IDYES:
      return QMessageBox::Yes;
    case IDNO:
      return QMessageBox::No;
    case IDOK:
      return QMessageBox::Ok;
    default:
      return QMessageBox::Cancel;
  }
}

void SetMessageBoxFunction(MessageBoxFunction fn) { BoxFunction() = std::move(fn); }
