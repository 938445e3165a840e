#pragma once
// The forgotten-password dialog, opened modally by the login dialog: fetches the account's
// protection question and, with the right answer, a new password from the server.
#include <QDialog>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class QLabel;
class QLineEdit;
class TCoreProxy;

class TfrmForgetPswd : public QDialog {
 public:
  explicit TfrmForgetPswd(TCoreProxy& core, QWidget* owner = nullptr);

  void PNGButton1Click();
  void ResetPassword();
  void btnCopyClick();

  QLineEdit *edtUserName, *edtQuestion, *edtAnswer, *edtPassword;
  QLabel* lblResult;
  TPNGButton *PNGButton1, *btnOK, *btnCopy, *btnCancel;
  TCaptionStripFrame* frame;

 private:
  TCoreProxy& core_;
};
