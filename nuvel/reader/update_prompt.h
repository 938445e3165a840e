#pragma once
// The new-version prompt: "升级" starts the update, anything else puts it off.
#include <QDialog>
#include <string>

#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class QLabel;

class TFrmIndVer : public QDialog {
 public:
  TFrmIndVer(std::string siteAddress, QWidget* owner = nullptr);

  QLabel* lblTitle;
  QLabel* Label1;
  TPNGButton *btnOK, *btnCancel;
  TCaptionStripFrame* frame;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  std::string siteAddress_;
};
