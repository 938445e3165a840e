#pragma once
// The advert dialog: where a new annex points, whether that is a remote address, and the
// advertiser's id, score and name. OK is refused while the address and name do not fit one
// annex record.
#include <QDialog>
#include <cstdint>
#include <string>

#include "nuvel/reader/annexes/canvas_host.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TfrmAdverDlg : public QDialog {
 public:
  explicit TfrmAdverDlg(QWidget* owner);
  // 1 = OK.
  int ShowModal() { return exec() == QDialog::Accepted ? 1 : 2; }
  TAdvertData Data() const;
  // Empty when the fields fit a record, else why not.
  QString Problem() const;

  QLineEdit* edtURL;
  QRadioButton* rbRemote;
  QRadioButton* rbLocal;
  QLineEdit* edtOwner;
  QLineEdit* edtScore;
  QLineEdit* edtOwnerName;
  QLabel* lblProblem;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void TryAccept();
};

// A trimmed decimal integer, or `fallback` when empty, not a number or out of range.
int32_t ParseAdvertNumber(const QString& text, int32_t fallback);
