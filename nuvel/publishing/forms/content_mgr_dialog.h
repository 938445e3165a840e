#pragma once
// The chooser of content publishing's six operations.
#include <QButtonGroup>
#include <QPushButton>
#include <QToolButton>
#include <cstdint>

#include "nuvel/publishing/forms/publish_frame.h"

class TdlgContentMgr : public TPublishDialogFrame {
 public:
  explicit TdlgContentMgr(QWidget* parent = nullptr);

  // The chosen operation 0..5, valid after the dialog closed with OK.
  uint8_t FOperation = 0;

  QButtonGroup* RadioGroup() const { return radios_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }
  QToolButton* CloseButton() const { return close_; }

 protected:
  // The dialog takes Enter and Escape before its controls see them.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Confirm();

  QButtonGroup* radios_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QToolButton* close_;
};
