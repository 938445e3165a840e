/*
 * Small helpers for dialogs laid out by hand: labels and edits 20 pixels high at given positions,
 * hints, message boxes, and a snapshot of the profile controls as one TAccountTexts. Literals come
 * in as UTF-8 and become QString through AccountQ.
 */
#include "nuvel/reader/account_dialog_kit.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "nuvel/reader/main_form.h"
#include "nuvel/widgets/modal.h"

QString AccountQ(const char* utf8) { return QString::fromUtf8(utf8); }

QString AccountFormat(const char* format, const QString& name) {
  QString text = QString::fromUtf8(format);
  // Only the first "%s" is replaced, and a format without one comes back unchanged. A name that
  // itself holds "%s" goes in as it stands.
  const qsizetype at = text.indexOf(QLatin1String("%s"));
  if (at >= 0) text.replace(at, 2, name);
  return text;
}

QLabel* AccountLabel(QWidget* parent, const char* text, int x, int y, int w) {
  auto* label = new QLabel(AccountQ(text), parent);
  label->setGeometry(x, y, w, 20);
  return label;
}

QLineEdit* AccountEdit(QWidget* parent, int x, int y, int w, int maxLength) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(x, y, w, 20);
  edit->setMaxLength(maxLength);
  return edit;
}

void AccountMessage(QWidget* owner, const QString& text, int icon) {
  ShowMessageBox(owner, text, AccountQ(kApplicationTitle), MB_OK | icon);
}

void ShowHint(QLabel* label, const QString& text, bool good) {
  label->setText(text);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, good ? QColor(0, 128, 0) : QColor(255, 0, 0));
  label->setPalette(palette);
  label->show();
}

// Password, question and answer have no control here and stay empty, so a dialog that has them
// must add them afterwards. With nothing selected, sexItem is -1, which FillAccountRecord stores
// as 1.
TAccountTexts ProfileTexts(const TProfileControls& c) {
  TAccountTexts t;
  t.id = c.id->text();
  t.name = c.name->text();
  t.nickName = c.nickName->text();
  t.birth = c.birth->text();
  t.province = c.province->currentText();
  t.city = c.city->text();
  t.officeTel = c.officeTel->text();
  t.homeTel = c.homeTel->text();
  t.mobile = c.mobile->text();
  t.homeUrl = c.homeUrl->text();
  t.email = c.email->text();
  t.sexItem = c.sex->currentIndex();
  return t;
}

// Qt stacks override cursors, so each one set needs exactly one restore; nested objects keep the
// hourglass until the outermost is gone.
TBusyCursor::TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
TBusyCursor::~TBusyCursor() { QApplication::restoreOverrideCursor(); }
