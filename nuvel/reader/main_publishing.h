#pragma once
// Content publishing inside the reader: the content manager with its operation chooser, the
// uploader over the uploader library, the video calls of the core proxy, and the main window's
// save, upload and publish buttons acting on the current publish.
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nuvel/publishing/forms/content_mgr_control.h"
#include "nuvel/publishing/forms/file_chooser.h"
#include "nuvel/publishing/uploader.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/reader_publish_host.h"
#include "nuvel/reader/video_publish_host.h"

class TCoreProxy;

// The texts of the save button.
inline constexpr char kPublishSavedText[] = "保存内容发布文件成功！";
inline constexpr char kPublishSaveFailedText[] = "保存内容发布文件失败！";

class TMainPublishing : public TModeListener {
 public:
  struct Setup {
    TContentWindow* window = nullptr;
    TCoreProxy* core = nullptr;
    QWidget* owner = nullptr;  // of the boxes and dialogs
    std::string caption;       // of the boxes
    std::function<void(const std::string&)> log;
    std::function<TAnnexManager*()> annexes;
    // A publish was made or opened: its first page goes on screen.
    std::function<void()> showFirstPage;
    // The main window's short notice (the navigation's prompt).
    std::function<void(const std::string&)> prompt;
  };
  explicit TMainPublishing(Setup setup);
  ~TMainPublishing() override;
  TMainPublishing(const TMainPublishing&) = delete;
  TMainPublishing& operator=(const TMainPublishing&) = delete;

  // Binds the uploader and advertising libraries; false when the uploader library is missing.
  bool StartUploader();
  TContentMgrControl& Control() { return control_; }
  TReaderPublishHost& Host() { return host_; }
  publishing::TUploader& Uploader() { return uploader_; }
  // Tests script the file dialogs; null brings the toolkit's back.
  void SetFileChooser(TFileChooser* chooser) { chooser_.scripted = chooser; }

  // The mode manager's listener: leaving the content mode hides the publish.
  void ModeChanged(uint8_t oldMode, uint8_t newMode) override;

  // The operation chooser, then its operation. True when a publish is now shown: the mode is
  // the content mode and its first page is on its way (the navigation window closes then).
  bool RunContentManager();
  // The main window's buttons; each does nothing without a current publish.
  bool btnSaveClick();
  bool btnUploadClick();
  bool btnPublishClick();
  // Before the reader closes: unsaved changes are saved or dropped as the user says; false
  // when the user cancelled.
  bool CanLeaveCurrentPublish() { return control_.CanLeaveCurrentPublish(); }
  // The save dialog's question before an existing file is replaced (Yes to replace).
  std::function<bool(const std::string& path)> AskReplace;
  // Disabled while an upload starts.
  std::function<void(bool)> EnableUploadButton;

 private:
  class TChooser : public TFileChooser {
   public:
    std::optional<std::string> OpenFile(const std::string& title, const std::string& filter,
                                        const std::string& folder) override {
      return scripted ? scripted->OpenFile(title, filter, folder) : qt.OpenFile(title, filter, folder);
    }
    std::optional<std::string> SaveFile(const std::string& title, const std::string& filter,
                                        const std::string& folder) override {
      return scripted ? scripted->SaveFile(title, filter, folder) : qt.SaveFile(title, filter, folder);
    }
    TFileChooser* scripted = nullptr;
    TQtFileChooser qt;
  };
  void Box(const char* text, int icon);

  Setup setup_;
  publishing::THoistwayLibrary library_;
  publishing::TUploader uploader_{library_};
  TCoreProxyVideoHost video_;
  TReaderPublishHost host_;
  TChooser chooser_;
  TContentMgrControl control_;
  bool busy_ = false;  // a button's work waits in a pump
};
