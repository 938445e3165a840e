#pragma once
// The template editor: every field of a publish template, checked and saved to a *.ept file.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <string>

#include "nuvel/publishing/content_template.h"
#include "nuvel/publishing/forms/file_chooser.h"
#include "nuvel/publishing/forms/publish_frame.h"
#include "nuvel/publishing/publish_host.h"
#include "nuvel/widgets/morvex_list_view.h"

class TfrmTempate : public TPublishDialogFrame {
 public:
  TfrmTempate(publishing::TPublishHost& host, TFileChooser& chooser, QWidget* parent = nullptr);

  // Loads an existing template to edit (before the window is shown); false (said to the
  // user) when it cannot be read.
  bool LoadTemplate(const std::string& nativePath);
  void ShowTemplate();
  bool ValidateInput();
  // Saves; false when a check failed, the user cancelled or the file could not be written.
  bool btnSaveClick();
  // The UI kit's folder dialog, starting at the local folder's text; the chosen folder goes
  // into the field.
  void btnSelDirClick();

  const std::string& FileName() const { return fileName_; }
  QLineEdit *edtTemplateName, *edtLocalDir, *edtPaperName, *edtCompanyID, *edtPaperID, *edtPublishE164Name,
      *edtPassword, *edtPDFAddr, *edtAdverUrlHead, *edtContentServerLoginName, *edtContentServerLoginPsw;
  QComboBox *cbxRule, *cbxMainType;
  TMorvexListView* lstBakHost;
  QPushButton *btnSave, *btnClose, *btnSelDir;
  QToolButton* closeButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  publishing::TPublishHost& host_;
  TFileChooser& chooser_;
  publishing::TContentTemplate template_;
  bool editing_ = false;
  std::string fileName_;
};
