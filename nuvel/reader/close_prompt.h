#pragma once
// The reminder shown when the main window is closed: minimise into the tray or end the
// reader, and whether to ask again.
#include <QDialog>

class QCheckBox;
class QRadioButton;
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class TFrmPrompt : public QDialog {
 public:
  TFrmPrompt(QWidget* owner, bool closeMin);

  QRadioButton* rbMin;
  QRadioButton* rbClose;
  QCheckBox* chkNotPrompt;
  TPNGButton* btnOK;
  TPNGButton* btnCancel;
  TCaptionStripFrame* frame;
};
