#pragma once
// The settings dialog: the own account's information, password and protection question on
// the server, and the reader's local settings (page folder, quota, close behaviour, PDF
// contrast and quality). Made once by its owner and reused; closing hides it.
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;
class QWidget;
class TCoreProxy;
class TMorvexIni;

class TfrmUserConfig : public QDialog {
 public:
  // `settings` is the reader's settings object (written at shutdown); `settingsFile` the
  // file whose saved password follows a change.
  TfrmUserConfig(TCoreProxy& core, TMorvexIni& settings, std::string settingsFile, QWidget* owner = nullptr);

  // The reader's page folder and quota after the system page was saved.
  std::function<void(const std::string& pageFolder, int32_t quotaMB)> OnSystemSettings;

  void ShowPage(int page);
  void LoadUserInfo();
  bool SaveUserInfo();
  void LoadQuestion();
  bool ValidatePage();
  bool ChangePassword();
  bool ChangeProtection();
  void LoadSystemSettings();
  void SaveSystemSettings();
  void btnOKClick();
  void btnApplyClick();

  uint8_t FPage = 0;
  QWidget *pnlUserInfo, *pnlPswd, *pnlConfig;
  TPNGButton *btnUserInfo, *btnUserPassword, *btnSystemConfig;
  TPNGButton *btnOK, *btnCancel, *btnApply;
  // user information
  QLineEdit *edtID, *edtName, *edtNickName, *edtBirth, *edtCity, *edtOfficeTel, *edtHomeTel, *edtMobile,
      *edtHomeURL, *edtEmail;
  QComboBox *cbbSex, *cbbProvince;
  // password and protection
  QCheckBox *chkPswd, *chkProtect;
  QLineEdit *edtOldPswd, *edtPassword, *edtPasswordConfirm;
  QLineEdit *edtQuestion, *edtAnswer, *edtNewQuestion, *edtNewAnswer;
  // system
  QLineEdit *edtPdfFolder, *edtFolderSize;
  TPNGButton* btnFolder;
  QCheckBox *chkPromptClose, *chkMinOnClose;
  QSlider *trbPdfSize, *trbPdfLevel;
  TCaptionStripFrame* frame;

 protected:
  void closeEvent(class QCloseEvent* e) override;

 private:
  void EnablePasswordBoxes();
  void EnableProtectionBoxes();
  // Disables "确定" and "应用" around a server call that pumps messages.
  int Busy(const std::function<int()>& call);
  void ReplaceSavedPassword(const std::string& password);

  TCoreProxy& core_;
  TMorvexIni& settings_;
  std::string settingsFile_;
  bool loading_ = false;
};
