#pragma once
// The About window: banner, product line, the maker's notice and a link to the operator's
// web site. Closing hides it; the main window owns every one it made.
#include <QDialog>
#include <string>

class QLabel;
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class TFrmAbout : public QDialog {
 public:
  TFrmAbout(QWidget* owner, std::string siteAddress);

  QLabel* imgAbout;
  QLabel* lbl1;
  QLabel* lbl3;
  TPNGButton* btnOK;
  TCaptionStripFrame* frame;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  std::string siteAddress_;
};
