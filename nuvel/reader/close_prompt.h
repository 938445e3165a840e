#pragma once
// The reminder shown when the main window is closed: minimise into the tray or end the
// reader, and whether to ask again.
#include <QDialog>

class QCheckBox;
class QPushButton;
class QRadioButton;

class TFrmPrompt : public QDialog {
 public:
  TFrmPrompt(QWidget* owner, bool closeMin);

  QRadioButton* rbMin;
  QRadioButton* rbClose;
  QCheckBox* chkNotPrompt;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};
