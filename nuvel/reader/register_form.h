#pragma once
// The registration dialog, opened modally by the login dialog: checks a name, registers the
// account with the core library and hands name and password back after OK.
#include <QDialog>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class QComboBox;
class QLabel;
class QLineEdit;
class TCoreProxy;

class TfrmRegisterMain : public QDialog {
 public:
  TfrmRegisterMain(TCoreProxy& core, int edition, QWidget* owner = nullptr);

  bool ValidateInput();
  void SetHintsVisible(bool visible);
  void btnIDTestClick();
  void btnRegClick();
  // "取消" and the close button; a registration that waits is cancelled first.
  void CancelClick();

  QString FRegisteredName;
  QString FRegisteredPassword;

  QLineEdit *edtID, *edtPassword, *edtPasswordConfirm, *edtEmail;
  QLineEdit *edtNickName, *edtOfficeTel, *edtHomeURL, *edtName, *edtBirth, *edtCity, *edtHomeTel, *edtMobile;
  QLineEdit *edtQuestion, *edtAnswer;
  QComboBox *cbbSex, *cbbProvince;
  QLabel *lblIDInfo, *lblPasswordInfo, *lblConfirmPasswordInfo, *lblEmailInfo, *lblQuestionInfo;
  TPNGButton *btnIDTest, *btnReg, *btnCancel;
  TCaptionStripFrame* frame;

 protected:
  void reject() override;

 private:
  TCoreProxy& core_;
  int edition_;
  bool registering_ = false;
  bool closeAfterRegistering_ = false;
};
