/*
 * Runs the chosen publishing operation and keeps one current publish, shown as a page list in the
 * main window's left panel. A new or opened publish is first built as a separate candidate;
 * Replace then checks it, lets the user save the old one, and only then swaps the two. Template
 * and video operations run their own modal editors and leave the current publish alone. Saving,
 * uploading and publishing act on the current publish and return false when there is none.
 */
#include "nuvel/publishing/forms/content_mgr_control.h"

#include <QLayout>
#include <QMessageBox>
#include <cstdio>
#include <filesystem>

#include "nuvel/publishing/forms/movie_pub.h"
#include "nuvel/publishing/forms/template_editor.h"
#include "nuvel/publishing/forms/upload_state.h"
#include "nuvel/publishing/publish_paths.h"
#include "nuvel/widgets/modal.h"
#include "platform/clock.h"
#include "platform/files.h"

using publishing::MessageIcon;
using publishing::TContentPublish;
using publishing::TContentTemplate;

// The checks run in order and stop early: a null publish is refused first, and the template's
// local folder matters only while FState is below kHeadReady. From that state on, a missing folder
// does not prevent showing.
std::string TContentDisplay::ShowProblem(const TContentPublish* publish) {
  if (!publish) return "Invalid Publish";
  std::string folder;
  std::error_code ec;
  // `folder` is the OS's name already: the platform's functions would convert it once more.
  if (publish->FState < publishing::kHeadReady &&
      (!publishing::NativePathOf(publish->FTemplate.LocalDir, folder) ||
       !std::filesystem::is_directory(folder, ec)))  // native path
    return "模板指定的PDF路径不存在";
  return {};
}

// Starts with Hide, so an earlier list is deleted before the new one is put into the same panel.
// The publish is dereferenced without a null test, which is why ShowProblem has to come first.
void TContentDisplay::Show(TContentPublish* publish) {
  Hide();
  window_.SetLeftPanelWidth(200);
  window_.ShowContentButtons(true);
  QWidget* panel = window_.LeftPanel();
  pageList_ = new TfrmPdfList(window_, panel);
  if (panel && panel->layout()) panel->layout()->addWidget(pageList_);
  pageList_->show();
  pageList_->LoadFromPublish(publish);
  TMorvexListView* list = pageList_->ListView1();
  if (list->topLevelItemCount() > 0) {
    list->setCurrentItem(list->topLevelItem(0));
    std::string native;
    // Column 1 of the first row is the page name; joined to the template's folder it gives a path,
    // which is then converted to the native form.
    const std::string first =
        publishing::LocalPagePath(publish->FTemplate.LocalDir, list->topLevelItem(0)->text(1).toStdString());
    if (publishing::NativePathOf(first, native)) FFirstPageFile = native;
  }
}

void TContentDisplay::Hide() {
  // The QPointer becomes null once the list is deleted, here or by its parent panel, so calling
  // Hide again deletes nothing twice.
  if (pageList_) delete pageList_.data();
  window_.ShowContentButtons(false);
  window_.SetViewMode(1);
  window_.SetLeftPanelWidth(7);
}

// Steps relative to the selected row and does nothing without a selection. With 5 rows, a step
// forward from row 4 gives 5 and wraps to 0, while a step back from row 0 gives -1 and stays at 0.
void TContentDisplay::StepPage(int step) {
  if (!pageList_) return;
  TMorvexListView* list = pageList_->ListView1();
  QTreeWidgetItem* selected = list->currentItem();
  const int rows = list->topLevelItemCount();
  if (!selected || !selected->isSelected() || rows == 0) return;
  int row = list->indexOfTopLevelItem(selected) + step;
  if (row >= rows) row = 0;
  if (row < 0) row = 0;
  pageList_->OpenRow(row);
}

TContentMgrControl::TContentMgrControl(TContentWindow& window, publishing::TPublishHost& host,
                                       TFileChooser& chooser)
    : window_(window), host_(host), chooser_(chooser), display_(window) {
  // The three questions below are replaceable members; these defaults ask the user and the system
  // clock. StandardAnswer turns the box's result into the QMessageBox values that
  // CanLeaveCurrentPublish switches on.
  AskSaveChanges = [] {
    return StandardAnswer(ShowMessageBox(nullptr, "当前内容发布已修改，是否保存？", "内容管理",
                                         MB_YESNOCANCEL | MB_ICONQUESTION));
  };
  AskOverwrite = [](const std::string& path) {
    return ShowMessageBox(nullptr, QString("%1 已存在，是否覆盖？").arg(QString::fromStdString(path)),
                          "内容管理", MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  Today = [] {
    plat::SYSTEMTIME st;
    plat::GetLocalTime(&st);
    // Eight digits and the terminator need 9 of the 16 bytes; the zero padding turns month 3 and
    // day 5 into "0305".
    char text[16];
    std::snprintf(text, sizeof text, "%04u%02u%02u", st.wYear, st.wMonth, st.wDay);
    return std::string(text);
  };
}

std::string TContentMgrControl::ProgramSubfolder(const char* name) {
  return plat::OsPath(plat::GetProgramDir() + name);
}

// The kinds are the ids of the operation dialog's radio buttons. A cancelled file dialog gives
// false before any editor is built, and an unknown kind gives false as well.
bool TContentMgrControl::RunOperation(uint8_t kind) {
  switch (kind) {
    case 0: {
      TfrmTempate editor(host_, chooser_);
      RunModal(editor);
      return true;
    }
    case 1: {
      const auto file =
          chooser_.OpenFile("打开模板", "*.ept Morvex模板文件|*.ept", ProgramSubfolder("Template"));
      if (!file) return false;
      TfrmTempate editor(host_, chooser_);
      if (!editor.LoadTemplate(*file)) return true;
      RunModal(editor);
      return true;
    }
    case 2: {
      const auto file =
          chooser_.OpenFile("选择发布模板", "Morvex模板文件(*.ept)|*.ept", ProgramSubfolder("Template"));
      return file && NewPublishFromTemplate(*file);
    }
    case 3: {
      const auto file =
          chooser_.OpenFile("选择发布文件", "Morvex发布文件(*.epb)|*.epb", ProgramSubfolder("Publish"));
      return file && OpenPublish(*file);
    }
    case 4:
    case 5: {
      // Both pointers stay null until SetVideoPublishing is called, and the editor takes
      // references, so this test must come before the dereferences below.
      if (!video_ || !uploader_) {
        host_.WriteLog("video publishing needs the uploader and the core proxy");
        return false;
      }
      std::optional<std::string> file;
      if (kind == 5) {
        file = chooser_.OpenFile("", "Morvex视频发布文件(*.emp)|*.emp", ProgramSubfolder("Template"));
        if (!file) return false;
      }
      TfrmMoviePub editor(host_, *video_, *uploader_, chooser_);
      // Hands the editor the same runner, so the windows it opens itself are driven the same way
      // as those opened here.
      editor.RunModal = RunModal;
      // A failed load does not stop the editor: LoadFromFile leaves it as its constructor did,
      // with an empty document.
      if (file && !editor.LoadFromFile(*file)) host_.MessageBox("打开发布文件失败", MessageIcon::Error);
      RunModal(editor);
      return true;
    }
    default:
      return false;
  }
}

// Works on a candidate of its own, so a missing or corrupt template leaves the current publish and
// its display untouched.
bool TContentMgrControl::NewPublishFromTemplate(const std::string& nativeTemplate) {
  auto candidate = std::make_unique<TContentPublish>(host_);
  std::string error;
  switch (candidate->NewFromTemplate(nativeTemplate, Today(), error)) {
    case TContentTemplate::LoadResult::Ok:
      break;
    case TContentTemplate::LoadResult::Missing:
      host_.MessageBox("文件不存在", MessageIcon::Error);
      return false;
    case TContentTemplate::LoadResult::Corrupt:
      host_.WriteLog("template " + nativeTemplate + ": " + error);
      host_.MessageBox("模板文件己损坏，创建发布失败!", MessageIcon::Error);
      return false;
  }
  return Replace(std::move(candidate));
}

bool TContentMgrControl::OpenPublish(const std::string& nativePublish) {
  auto candidate = std::make_unique<TContentPublish>(host_);
  std::string error;
  if (!candidate->ReadFromFile(nativePublish, error)) {
    host_.WriteLog("publish " + nativePublish + ": " + error);
    host_.MessageBox("文件己损坏，打开发布文件失败!", MessageIcon::Error);
    return false;
  }
  return Replace(std::move(candidate));
}

// Takes ownership of the candidate; on a false return it is destroyed and the current publish
// stays in place.
bool TContentMgrControl::Replace(std::unique_ptr<TContentPublish> candidate) {
  // The new publish must be one the display can show before the current one goes.
  const std::string problem = TContentDisplay::ShowProblem(candidate.get());
  if (!problem.empty()) {
    host_.MessageBox(problem, MessageIcon::Error);
    return false;
  }
  // Asked only once the candidate is known to be showable, so nobody is made to decide about
  // saving for a publish that would be refused anyway.
  if (!CanLeaveCurrentPublish()) return false;
  std::string error;
  // The last step that can fail, and so placed before the old list and its uploads are given up.
  if (!candidate->ApplyAnnexes(error)) {
    host_.WriteLog("publish " + candidate->FFileName + ": " + error);
    host_.MessageBox("文件己损坏，打开发布文件失败!", MessageIcon::Error);
    return false;
  }
  // The page list was loaded from the old publish, so it goes before the assignment below destroys
  // that publish.
  display_.Hide();
  // The uploads of the publish that goes would report to items that are gone.
  if (current_) current_->CancelAll();
  current_ = std::move(candidate);
  display_.Show(current_.get());
  return true;
}

bool TContentMgrControl::CanLeaveCurrentPublish() {
  if (!current_ || !current_->Modified()) return true;
  switch (AskSaveChanges()) {
    case QMessageBox::Yes:
      // A failed or cancelled save counts as staying, so unsaved changes are not dropped.
      return SaveCurrent();
    case QMessageBox::No:
      return true;
    default:
      return false;
  }
}

// Needs a current publish; its callers test for that. A publish that already has a file name is
// saved there without a question, and only a nameless one goes through the file dialog.
bool TContentMgrControl::SaveCurrent() {
  std::string path = current_->FFileName;
  if (path.empty()) {
    const std::string folder = ProgramSubfolder("Publish");
    std::error_code ec;
    // The error_code form keeps a failure from throwing; the dialog opens either way.
    std::filesystem::create_directories(folder, ec);  // native path
    const auto chosen = chooser_.SaveFile("保存内容发布", "Morvex发布文件(*.epb)|*.epb", folder);
    if (!chosen) return false;
    path = *chosen;
    if (!publishing::HasExtension(path, ".epb")) path += ".epb";
    // Tested on the final name: a typed "news" has become "news.epb" by now, a name the file
    // dialog has not asked about.
    if (std::filesystem::exists(path, ec) && !AskOverwrite(path))  // native path: from the file chooser
      return false;
  }
  std::string error;
  if (!current_->SaveToFile(path, error)) {
    host_.WriteLog("saving " + path + ": " + error);
    host_.MessageBox("保存失败", MessageIcon::Error);
    return false;
  }
  return true;
}

bool TContentMgrControl::SaveCurrentPublish() { return current_ && SaveCurrent(); }

// True means only that the uploads were started; their progress can be followed in the window of
// ShowUploadState.
bool TContentMgrControl::UploadCurrentPublish() {
  if (!current_) return false;
  switch (current_->UploadAll()) {
    case TContentPublish::UploadStart::Started:
      return true;
    case TContentPublish::UploadStart::PassportRefused: {
      const std::string text = "上传验证权限失败，请检查模板中的设置";
      if (ShowUploadRefusal)
        ShowUploadRefusal(text);
      else
        host_.MessageBox(text, MessageIcon::Error);
      return false;
    }
    case TContentPublish::UploadStart::BadAddress:
      return false;  // said already
  }
  return false;
}

void TContentMgrControl::ShowUploadState() {
  if (!current_ || !uploader_) return;
  // The window gets a plain pointer to the current publish, which works because it lives only for
  // this modal run.
  TFrmUploadState window(*uploader_, host_, current_.get());
  RunModal(window);
}

bool TContentMgrControl::PublishCurrentPublish() { return current_ && current_->PublishToReaders(); }

void TContentMgrControl::ModeChanged(uint8_t oldMode, uint8_t newMode) {
  if (oldMode == 6 && newMode != 6) display_.Hide();
}
