/*
 * Runs the reader's content publishing: the content manager dialog, and the save, upload and
 * publish commands on the current publish, which control_ holds. The constructor ties the log, the
 * annexes, the uploader, the video calls and the file chooser to control_; StartUploader loads the
 * libraries afterwards and tells whether uploads can work. The three button methods share busy_:
 * while one of them waits in a dialog or a transfer, a second click returns false at once.
 */
#include "nuvel/reader/main_publishing.h"

#include <QApplication>
#include <QString>
#include <filesystem>

#include "nuvel/publishing/forms/content_mgr_dialog.h"
#include "nuvel/publishing/publish_paths.h"
#include "nuvel/widgets/modal.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr uint8_t kNewPublish = 2, kOpenPublish = 3, kContentMode = 6;

}  // namespace

// setup_ is declared first in the class because video_ and control_ are built from its pointers,
// so core and window must not be null. control_ is declared last because it keeps company with
// host_ and chooser_, which have to exist before it.
TMainPublishing::TMainPublishing(Setup setup)
    : setup_(std::move(setup)), video_(*setup_.core), control_(*setup_.window, host_, chooser_) {
  host_.Log = setup_.log;
  host_.Annexes = setup_.annexes;
  host_.BoxOwner = setup_.owner;
  host_.BoxCaption = setup_.caption;
  host_.SetUploader(&uploader_);
  control_.SetVideoPublishing(&video_, &uploader_);
  control_.ShowUploadRefusal = setup_.prompt;
  // No is the default button, so a hasty Enter keeps the existing file.
  AskReplace = [this](const std::string& path) {
    const QString name = QString::fromStdString(path);
    return ShowMessageBox(setup_.owner, Q("%1 已经存在，要替换它吗？").arg(name),
                          QString::fromStdString(setup_.caption),
                          MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2) == IDYES;
  };
}

TMainPublishing::~TMainPublishing() {
  // A notice that comes late must not reach a control that is gone.
  uploader_.CurrentPublish = nullptr;
}

bool TMainPublishing::StartUploader() {
  // The result of this load is not looked at: only the uploader library decides what is returned.
  host_.LoadAdverLibrary("Handbill.dll");
  if (!library_.Loaded()) {
    host_.WriteLog("uploader library not available: uploads fail");
    return false;
  }
  return uploader_.InitUploader();
}

void TMainPublishing::ModeChanged(uint8_t oldMode, uint8_t newMode) {
  control_.ModeChanged(oldMode, newMode);
}

bool TMainPublishing::RunContentManager() {
  TdlgContentMgr dialog(setup_.owner);
  if (control_.RunModal(dialog) != QDialog::Accepted) return false;
  const uint8_t operation = dialog.FOperation;
  if (!control_.RunOperation(operation)) return false;
  // Other operations end here even when they succeeded: the mode stays and the caller's window
  // remains open.
  if (operation != kNewPublish && operation != kOpenPublish) return false;
  ModualManager().SetMode(kContentMode);
  if (setup_.showFirstPage) setup_.showFirstPage();
  return true;
}

void TMainPublishing::Box(const char* text, int icon) {
  ShowMessageBox(setup_.owner, Q(text), QString::fromStdString(setup_.caption), icon);
}

bool TMainPublishing::btnSaveClick() {
  publishing::TContentPublish* publish = control_.GetCurrentPublish();
  if (!publish || busy_) return false;
  // A publish that already has a file name is saved there without a question.
  std::string path = publish->FFileName;
  if (path.empty()) {
    const std::string folder = TContentMgrControl::ProgramSubfolder("Publish");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // native path
    busy_ = true;
    const auto chosen = chooser_.SaveFile("保存内容发布", "Morvex发布文件(*.epb)|*.epb", folder);
    busy_ = false;
    if (!chosen || chosen->empty()) return false;
    path = *chosen;
    // "x.EPB" is a publish file as well.
    if (!publishing::HasExtension(path, ".epb")) path += ".epb";
    // Tested after the extension was added: choosing "x" while "x.epb" exists still asks. With
    // AskReplace unset an existing file is kept.
    if (std::filesystem::exists(path, ec) && !(AskReplace && AskReplace(path)))  // native path: chosen
      return false;
  }
  // The dialog may have pumped: the publish may have been replaced meanwhile.
  publish = control_.GetCurrentPublish();
  if (!publish) return false;
  std::string error;
  const bool saved = publish->SaveToFile(path, error);
  if (!saved) host_.WriteLog("saving " + path + ": " + error);
  Box(saved ? kPublishSavedText : kPublishSaveFailedText, MB_ICONINFORMATION);
  return saved;
}

bool TMainPublishing::btnUploadClick() {
  if (!control_.GetCurrentPublish() || busy_) return false;
  busy_ = true;
  if (EnableUploadButton) EnableUploadButton(false);
  const bool started = control_.UploadCurrentPublish();
  if (EnableUploadButton) EnableUploadButton(true);
  busy_ = false;
  // Comes after busy_ is cleared, so the buttons already answer while the state is shown.
  if (started) control_.ShowUploadState();
  return started;
}

bool TMainPublishing::btnPublishClick() {
  if (!control_.GetCurrentPublish() || busy_) return false;
  busy_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool published = control_.PublishCurrentPublish();
  // Qt stacks override cursors, so the one set above needs exactly one restore.
  QApplication::restoreOverrideCursor();
  busy_ = false;
  return published;
}
