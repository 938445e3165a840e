#pragma once
// What the account dialogs share: their texts, labels and edits in the dialogs' fonts, the
// result message boxes and the busy cursor around a server call.
#include <QString>

#include "nuvel/reader/account_record.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

QString AccountQ(const char* utf8);
// `format` with its "%s" replaced by `name`.
QString AccountFormat(const char* format, const QString& name);
QLabel* AccountLabel(QWidget* parent, const char* text, int x, int y, int w = 80);
QLineEdit* AccountEdit(QWidget* parent, int x, int y, int w, int maxLength = 32767);
// A message box captioned with the application title.
void AccountMessage(QWidget* owner, const QString& text, int icon);
// Red or green hint text.
void ShowHint(QLabel* label, const QString& text, bool good = false);

// The profile controls both the registration and the settings dialog fill a record from.
struct TProfileControls {
  QLineEdit *id, *name, *nickName, *birth, *city, *officeTel, *homeTel, *mobile, *homeUrl, *email;
  QComboBox *sex, *province;
};
TAccountTexts ProfileTexts(const TProfileControls& c);

// Hourglass while a server call waits (the call pumps messages meanwhile).
class TBusyCursor {
 public:
  TBusyCursor();
  ~TBusyCursor();
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};
