#pragma once
// The advert dialog: where a new annex points, whether that is a remote address or a local
// Flash or picture file, and the advertiser's id, score and name. OK is refused while the
// address and name do not fit one annex record or the local file is not one to upload.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nuvel/publishing/forms/publish_frame.h"
#include "nuvel/reader/annexes/canvas_host.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

// In the frame of the publishing dialogs: rounded, dragged by its top strip.
class TfrmAdverDlg : public TPublishDialogFrame {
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
  QToolButton* btnSelFile;
  QToolButton* btnClose;
  QLineEdit* edtOwner;
  QLineEdit* edtScore;
  QLineEdit* edtOwnerName;
  QLabel* lblProblem;
  QPushButton* btnOK;
  QPushButton* btnCancel;

  // The file dialog ("请选择动画文件"); tests script the choice. A native path or nothing.
  std::function<std::optional<QString>()> ChooseFile;
  void btnSelFileClick();

 private:
  void TryAccept();
};

// A local advert file that can be uploaded: a regular file named ".swf" or ".jpg".
bool IsUploadableAdvertFile(const QString& path);

// A trimmed decimal integer, or `fallback` when empty, not a number or out of range.
int32_t ParseAdvertNumber(const QString& text, int32_t fallback);
