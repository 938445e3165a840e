#pragma once
// The entry to content publishing: runs the operation the user chose, holds the current
// publish and shows it in the main window through the content display.
#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/forms/content_window.h"
#include "nuvel/publishing/forms/file_chooser.h"
#include "nuvel/publishing/forms/pdf_list.h"
#include "nuvel/publishing/uploader.h"
#include "nuvel/publishing/video_host.h"

// Shows a publish's pages in the main window.
class TContentDisplay {
 public:
  explicit TContentDisplay(TContentWindow& window) : window_(window) {}
  ~TContentDisplay() { Hide(); }

  // What stops a publish from being shown; "" when it can be.
  static std::string ShowProblem(const publishing::TContentPublish* publish);
  // Fills the left panel from the publish (which the caller has checked with ShowProblem).
  void Show(publishing::TContentPublish* publish);
  void Hide();
  void NextPage() { StepPage(+1); }
  void PrevPage() { StepPage(-1); }

  TfrmPdfList* PageList() const { return pageList_; }
  const std::string& FirstPageFile() const { return FFirstPageFile; }

 private:
  void StepPage(int step);

  TContentWindow& window_;
  QPointer<TfrmPdfList> pageList_;
  std::string FFirstPageFile;
};

class TContentMgrControl {
 public:
  TContentMgrControl(TContentWindow& window, publishing::TPublishHost& host, TFileChooser& chooser);

  // Runs operation `kind` (0..5); true when it ran (for kinds 2 and 3: a publish is shown).
  bool RunOperation(uint8_t kind);
  // A publish made from a template replaces the current one once it can be shown.
  bool NewPublishFromTemplate(const std::string& nativeTemplate);
  bool OpenPublish(const std::string& nativePublish);
  // Leaving mode 6 hides the display.
  void ModeChanged(uint8_t oldMode, uint8_t newMode);
  // Before the program ends or another publish comes: asks to save changes. False when the
  // user cancelled.
  bool CanLeaveCurrentPublish();

  // The main window's save, upload and publish buttons; false when nothing was done.
  bool SaveCurrentPublish();
  bool UploadCurrentPublish();
  bool PublishCurrentPublish();

  // The upload state window over the current publish (after the upload button's UploadAll).
  void ShowUploadState();

  // Video publishing and the upload window need the uploader and the core proxy's video calls;
  // without them those operations are refused with a log line.
  void SetVideoPublishing(publishing::TVideoHost* video, publishing::TUploader* uploader) {
    video_ = video;
    uploader_ = uploader;
    // The uploader's notices keep the current publish's states, whichever window watches.
    if (uploader_) uploader_->CurrentPublish = [this] { return current_.get(); };
  }

  publishing::TContentPublish* GetCurrentPublish() const { return current_.get(); }
  TContentDisplay& GetContentDisplay() { return display_; }

  // How a modal window runs (tests drive it themselves).
  std::function<int(QDialog&)> RunModal = [](QDialog& d) { return d.exec(); };
  // The question before changes are lost: QMessageBox::Yes, No or Cancel.
  std::function<int()> AskSaveChanges;
  // The question before a chosen file is overwritten: true to overwrite.
  std::function<bool(const std::string& path)> AskOverwrite;
  // Where a refused upload passport is told (the main window's prompt); null: a message box.
  std::function<void(const std::string& text)> ShowUploadRefusal;
  // Today's date folder, "YYYYMMDD".
  std::function<std::string()> Today;

  // The program folder's subfolders the file dialogs start in (native).
  static std::string ProgramSubfolder(const char* name);

 private:
  bool Replace(std::unique_ptr<publishing::TContentPublish> candidate);
  bool SaveCurrent();

  TContentWindow& window_;
  publishing::TPublishHost& host_;
  TFileChooser& chooser_;
  TContentDisplay display_;
  std::unique_ptr<publishing::TContentPublish> current_;
  publishing::TVideoHost* video_ = nullptr;
  publishing::TUploader* uploader_ = nullptr;
};
