// The chooser, the controller and the page list, offscreen, with scripted file dialogs and a
// message-box recorder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <deque>
#include <filesystem>

#include "nuvel/publishing/forms/content_mgr_control.h"
#include "nuvel/publishing/forms/content_mgr_dialog.h"
#include "nuvel/publishing/forms/template_editor.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "testing/temp_folder.h"

using publishing::test::FakePublishHost;

namespace {

// Stands in for the main window and records what the controller asks of it. The panel is a real
// widget, so the page list can be laid out and drawn in it; opened and parts keep the calls in
// order, so back() is the latest one.
class FakeWindow : public TContentWindow {
 public:
  FakeWindow() { panel.setLayout(new QVBoxLayout); }
  QWidget* LeftPanel() override { return &panel; }
  void SetLeftPanelWidth(int w) override { panelWidth = w; }
  void ShowContentButtons(bool shown) override { buttons = shown; }
  void SetViewMode(int mode) override { viewMode = mode; }
  // Reports success for any path, so a page open does not fail on the window's side.
  bool OpenPdfFile(const std::string& path) override {
    opened.push_back(path);
    return true;
  }
  void SetCurrentPart(int32_t paper, int32_t part) override { parts.emplace_back(paper, part); }
  void FitToWidth(bool) override {}

  QWidget panel;
  // The first test expects 200 while the page list is shown and 7 again once it is hidden.
  int panelWidth = 7;
  bool buttons = false;
  int viewMode = 0;
  std::vector<std::string> opened;
  std::vector<std::pair<int32_t, int32_t>> parts;
};

// The first column of each row in display order, so a test can compare captions without walking
// the tree.
QStringList Captions(TfrmPdfList* list) {
  QStringList out;
  for (int i = 0; i < list->ListView1()->topLevelItemCount(); ++i)
    out << list->ListView1()->topLevelItem(i)->text(0);
  return out;
}

// Each test gets a fresh folder with twelve pages and a template pointing at them, plus a
// controller wired to the fakes.
class ContentManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zero padding makes name order equal page order: without it "10.pdf" would sort before
    // "2.pdf".
    for (int i = 1; i <= 12; ++i)
      dir_.WriteFile("pages/" + QString::asprintf("%02d.pdf", i).toStdString(), "%PDF");
    // Only the values these tests rely on are set; "1" is the first entry of the editor's type
    // list. If this save fails, the fatal assertion in SetUp keeps the test body from running.
    publishing::TContentTemplate t;
    t.LocalDir = dir_.Path("pages").string();
    t.strMainType = "1";
    t.PdfAddr = "http://h/up";
    std::string error;
    ASSERT_TRUE(t.SaveToFile(dir_.Path("paper.ept").string(), error));
    // A fixed day makes the publish's FURLDir predictable: a test expects "20240101".
    control_.Today = [] { return std::string("20240101"); };
  }

  morvex::test::TempFolder dir_{"content-manager"};
  FakePublishHost host_;
  publishing::test::QueuedChooser chooser_;
  FakeWindow window_;
  // Declared after the window, host and chooser it is built from, so it is constructed last and
  // destroyed first.
  TContentMgrControl control_{window_, host_, chooser_};
};

}  // namespace

TEST(ContentMgrDialog, EnterTakesTheChosenOperationEscapeCancels) {
  TdlgContentMgr dialog;
  dialog.show();
  EXPECT_EQ(dialog.size(), QSize(318, 230));
  EXPECT_TRUE(dialog.RadioGroup()->button(0)->isChecked());
  dialog.RadioGroup()->button(2)->setChecked(true);
  dialog.RadioGroup()->button(2)->setFocus();
  // The key goes to the radio button, not to the OK button, so Return must work from within the
  // group. The operation equals the button's index: button 2 gives FOperation 2.
  QTest::keyClick(dialog.RadioGroup()->button(2), Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.FOperation, 2);

  TdlgContentMgr other;
  other.show();
  QTest::keyClick(other.OkButton(), Qt::Key_Escape);
  EXPECT_EQ(other.result(), QDialog::Rejected);
  // Turns "caption|pattern" into Qt's "caption (pattern)"; the caption already names its pattern,
  // so that appears twice.
  EXPECT_EQ(QtFileFilter("Morvex发布文件(*.epb)|*.epb"), "Morvex发布文件(*.epb) (*.epb)");
}

TEST(ContentMgrDialog, RoundedFrameOfTheLightBlueDraggedByItsTopStrip) {
  TdlgContentMgr dialog;
  dialog.move(100, 100);
  dialog.show();
  const QImage shot = dialog.grab().toImage();
  shot.save("content_mgr_dialog.png");
  EXPECT_EQ(shot.pixelColor(260, 12), QColor(226, 243, 255));
  EXPECT_FALSE(dialog.mask().contains(QPoint(0, 0)));  // the corners are cut
  // The dialog is 318 by 230, so this is its bottom right pixel. Corners are rounded by 6 pixels,
  // which puts (0, 0) outside the arc and (6, 6) inside the window.
  EXPECT_FALSE(dialog.mask().contains(QPoint(317, 229)));
  EXPECT_TRUE(dialog.mask().contains(QPoint(6, 6)));

  // Offscreen the frame moves the window itself. With the window at (100, 100) the press lands on
  // global (250, 110) and the offset is (150, 10); the move to global (280, 130) then gives (130,
  // 120).
  QTest::mousePress(&dialog, Qt::LeftButton, {}, QPoint(150, 10));
  // Built by hand so that it carries the global position and the held left button; sending it
  // directly has it handled before the next line.
  QMouseEvent move(QEvent::MouseMove, QPointF(180, 30), dialog.mapToGlobal(QPointF(180, 30)), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(&dialog, &move);
  QTest::mouseRelease(&dialog, Qt::LeftButton, {}, QPoint(180, 30));
  EXPECT_EQ(dialog.pos(), QPoint(130, 120));
  // Not from the close button, nor from below the strip.
  EXPECT_FALSE(dialog.IsDragPoint(dialog.CloseButton()->geometry().center()));
  // The strip is 24 pixels high and counts from 0, so y 23 would still drag and 24 is the first
  // row that does not.
  EXPECT_FALSE(dialog.IsDragPoint(QPoint(150, 24)));
}

TEST_F(ContentManager, NewPublishShowsItsPagesInTheLeftPanel) {
  chooser_.answers = {dir_.Path("paper.ept").string()};
  // Operation 2 makes a publish from a template, so the chooser is asked once, under the template
  // title.
  ASSERT_TRUE(control_.RunOperation(2));
  EXPECT_EQ(chooser_.asked, (std::vector<std::string>{"选择发布模板"}));
  EXPECT_EQ(window_.panelWidth, 200);
  EXPECT_TRUE(window_.buttons);
  TfrmPdfList* list = control_.GetContentDisplay().PageList();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->CountLabel()->text(), "待上传列表 共12版");
  const QStringList captions = Captions(list);
  ASSERT_EQ(captions.size(), 12);
  EXPECT_EQ(captions.front(), "第01版");
  EXPECT_EQ(captions.back(), "第12版");
  // The first page is given with its full path, taken from the template's LocalDir.
  EXPECT_EQ(control_.GetContentDisplay().FirstPageFile(), dir_.Path("pages/01.pdf").string());
  EXPECT_EQ(control_.GetCurrentPublish()->FURLDir, "20240101");
  window_.panel.resize(200, 529);
  window_.panel.show();
  window_.panel.grab().save("page_list.png");

  // Open and the next page go to the page view with the row's part number.
  list->ListView1()->setCurrentItem(list->ListView1()->topLevelItem(11));
  control_.GetContentDisplay().NextPage();
  // With the last row current, NextPage reports part 1. The open that follows still yields 12.pdf,
  // so NextPage leaves the row selection alone.
  EXPECT_EQ(window_.parts.back(), std::make_pair(kContentDocumentPaper, 1));
  list->miOpenClick();
  EXPECT_EQ(window_.opened.back(), dir_.Path("pages/12.pdf").string());

  // Leaving mode 6 hides it; other mode changes do nothing.
  control_.ModeChanged(1, 2);
  EXPECT_TRUE(window_.buttons);
  // The arguments are the mode being left and the one being entered; the window's view mode
  // follows the second.
  control_.ModeChanged(6, 1);
  EXPECT_FALSE(window_.buttons);
  EXPECT_EQ(window_.panelWidth, 7);
  EXPECT_EQ(window_.viewMode, 1);
  // From here PageList() is null, so the list pointer taken above is not used again.
  EXPECT_FALSE(control_.GetContentDisplay().PageList());
  EXPECT_TRUE(control_.GetCurrentPublish());  // kept for the buttons
}

// Whatever goes wrong while opening, the user keeps the publish and the rows already on screen.
// Four files that fail in different ways are tried, then a cancelled dialog, and last a good file
// to show that the controller still works after the failures.
TEST_F(ContentManager, AFailedOpenKeepsTheCurrentPublishAndItsList) {
  chooser_.answers = {dir_.Path("paper.ept").string()};
  ASSERT_TRUE(control_.RunOperation(2));
  publishing::TContentPublish* shown = control_.GetCurrentPublish();
  std::string error;
  // The saved file is what the last step of the test opens.
  ASSERT_TRUE(shown->SaveToFile(dir_.Path("issue.epb").string(), error));

  dir_.WriteFile("bad.epb", "\xFE\xFE\0\0garbage");
  // This template is sound in itself and only its folder is absent, so the failure comes after the
  // file has been read.
  publishing::TContentTemplate gone;
  gone.LocalDir = dir_.Path("nowhere").string();
  ASSERT_TRUE(gone.SaveToFile(dir_.Path("gone.ept").string(), error));
  // Well-formed markup whose CompanyID is no number: the value, not the syntax, makes it corrupt.
  dir_.WriteFile("broken.ept",
                 "<Template><TemplateBasic><CompanyID>x</CompanyID></TemplateBasic></Template>");
  struct Case {
    uint8_t kind;
    std::string file, message;
  } cases[] = {
      {3, dir_.Path("bad.epb").string(), "文件己损坏，打开发布文件失败!"},
      {2, dir_.Path("broken.ept").string(), "模板文件己损坏，创建发布失败!"},
      {2, dir_.Path("missing.ept").string(), "文件不存在"},
      {2, dir_.Path("gone.ept").string(), "模板指定的PDF路径不存在"},
  };
  for (const auto& c : cases) {
    // Names the file in a failure's output, since the cases share the same checks.
    SCOPED_TRACE(c.file);
    chooser_.answers = {c.file};
    EXPECT_FALSE(control_.RunOperation(c.kind));
    EXPECT_EQ(host_.messages.back(), c.message);
    // Comparing the pointer proves that the very same object is kept, not an equal copy.
    EXPECT_EQ(control_.GetCurrentPublish(), shown);
    ASSERT_TRUE(control_.GetContentDisplay().PageList());
    EXPECT_EQ(control_.GetContentDisplay().PageList()->ListView1()->topLevelItemCount(), 12);
  }
  chooser_.answers = {std::nullopt};  // cancelled
  EXPECT_FALSE(control_.RunOperation(3));
  EXPECT_EQ(control_.GetCurrentPublish(), shown);

  chooser_.answers = {dir_.Path("issue.epb").string()};
  EXPECT_TRUE(control_.RunOperation(3));
  // A successful open puts a different object in place, so shown is only compared from here on and
  // no longer used.
  EXPECT_NE(control_.GetCurrentPublish(), shown);
  EXPECT_EQ(control_.GetContentDisplay().PageList()->ListView1()->topLevelItemCount(), 12);
}

TEST_F(ContentManager, ChangesAreOfferedForSavingBeforeTheyAreReplaced) {
  chooser_.answers = {dir_.Path("paper.ept").string()};
  ASSERT_TRUE(control_.RunOperation(2));
  // Text set in the widget must reach the publish at once, with no save or other step in between.
  control_.GetContentDisplay().PageList()->Description()->setPlainText("本期提要");
  EXPECT_EQ(control_.GetCurrentPublish()->FPaperDescription, "本期提要");
  int asked = 0;
  int answer = QMessageBox::Cancel;
  // Answers in place of a message box. Both variables are captured by reference, so a later
  // assignment to answer changes the reply without setting the function again.
  control_.AskSaveChanges = [&] {
    ++asked;
    return answer;
  };
  publishing::TContentPublish* before = control_.GetCurrentPublish();
  // Cancel stops the new publish from being made and leaves the current one in place.
  EXPECT_FALSE(control_.NewPublishFromTemplate(dir_.Path("paper.ept").string()));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(control_.GetCurrentPublish(), before);

  answer = QMessageBox::Yes;  // a new publish is saved under the name the user gives
  // The template's path is passed in directly, so the chooser's answer serves the save. The name
  // has no extension, yet the file read back is saved.epb: the save adds it.
  chooser_.answers = {dir_.Path("saved").string()};
  EXPECT_TRUE(control_.NewPublishFromTemplate(dir_.Path("paper.ept").string()));
  // Read from disk with a separate object, because the publish that held the description has been
  // replaced by now.
  publishing::TContentPublish back(host_);
  std::string error;
  ASSERT_TRUE(back.LoadFromFile(dir_.Path("saved.epb").string(), error)) << error;
  EXPECT_EQ(back.FPaperDescription, "本期提要");
  // A publish never saved is offered too; "no" lets it go.
  answer = QMessageBox::No;
  EXPECT_TRUE(control_.CanLeaveCurrentPublish());
  // One question each for Cancel, Yes and No.
  EXPECT_EQ(asked, 3);
}

// A chosen name longer than the file system takes (with its ".epb" added) is a save that
// failed and says so, not an error thrown out of the dialog's handler.
TEST_F(ContentManager, ANameTheFileSystemRefusesIsAFailedSave) {
  chooser_.answers = {dir_.Path("paper.ept").string()};
  ASSERT_TRUE(control_.RunOperation(2));
  // 253 characters fit the usual limit of 255 for a file name, but ".epb" brings the name to 257.
  chooser_.answers = {dir_.Path(std::string(253, 'x')).string()};
  EXPECT_FALSE(control_.SaveCurrentPublish());
  // The whole list is compared, so the failure must be reported once and nothing else may be said.
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"保存失败"}));
  // A failed save must not leave its name on the publish, which still has no file.
  EXPECT_TRUE(control_.GetCurrentPublish()->FFileName.empty());
}

// The folder button opens the UI kit's folder dialog at the field's folder; a folder of a
// Chinese name comes back into the field as it is.
TEST_F(ContentManager, TemplateEditorPicksTheFolderWithTheKitsDialog) {
  std::filesystem::create_directories(dir_.Path("pages"));
  std::filesystem::create_directories(dir_.Path("版面"));
  TfrmTempate editor(host_, chooser_);
  editor.show();
  // Set after show(), because showing fills the fields from the still empty template and would
  // wipe the text.
  editor.edtLocalDir->setText(QString::fromStdString(dir_.Path("pages").string()));
  QString title, start;
  QTimer answer;
  // The click further down blocks inside the modal dialog, so the dialog has to be driven from its
  // own event loop. The timer fires every 10 ms and does nothing until the file dialog is up.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    // Stopped first, so the handler does not run again while the dialog is being answered.
    answer.stop();
    title = dialog->windowTitle();
    start = dialog->directory().absolutePath();
    dialog->setDirectory(QString::fromStdString(dir_.Root().string()));
    dialog->selectFile(QString::fromStdString(dir_.Path("版面").string()));
    // accept is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  answer.start(10);
  editor.btnSelDir->click();
  EXPECT_EQ(title, "选择报刊本地路径：");
  EXPECT_EQ(start.toStdString(), dir_.Path("pages").string());
  // The chosen name went through the system code page on its way back, so equal text here proves
  // the conversion kept it.
  EXPECT_EQ(editor.edtLocalDir->text().toStdString(), dir_.Path("版面").string());
}

// The password shows as "*", as in every password field of the reader.
TEST_F(ContentManager, TemplateEditorHidesThePasswordBehindStars) {
  TfrmTempate editor(host_, chooser_);
  editor.show();
  editor.edtPassword->setText("secret");
  // displayText() is what is painted, one star for each of the six letters; text() still returns
  // the password.
  EXPECT_EQ(editor.edtPassword->displayText(), "******");
  editor.grab().save("nuvel_template_editor_password.png");
}

// An address the uploader cannot reach is refused here, not page by page in the upload.
TEST_F(ContentManager, TemplateEditorRefusesAddressesTheUploaderCannotReach) {
  TfrmTempate editor(host_, chooser_);
  editor.show();
  // The other checked fields are filled in so that the content address is the one to fail.
  editor.edtTemplateName->setText("晨报");
  editor.edtLocalDir->setText(QString::fromStdString(dir_.Path("pages").string()));
  editor.edtPublishE164Name->setText("e");
  editor.edtPassword->setText("p");
  editor.edtAdverUrlHead->setText("http://h/a");
  // An ftp address, an http address with a port and a morvextp address with a port are each
  // refused with the same message.
  for (const char* address : {"ftp://h/pages", "http://h:8080/pages", "morvextp://h:16000/d:\\\\pages"}) {
    SCOPED_TRACE(address);
    editor.edtPDFAddr->setText(address);
    // Should a check wrongly pass, the save would use this name and leave refused.ept behind,
    // which the last line looks for.
    chooser_.answers = {dir_.Path("refused").string()};
    EXPECT_FALSE(editor.btnSaveClick());
    EXPECT_EQ(host_.messages.back(), "内容服务器URL必须填写成 morvextp:// ,ftp:// 或 http:// 格式");
  }
  // With the content address now accepted, the advertising address is the next to be refused.
  editor.edtPDFAddr->setText("http://h/pages");
  editor.edtAdverUrlHead->setText("ftp://h/a");
  EXPECT_FALSE(editor.btnSaveClick());
  EXPECT_EQ(host_.messages.back(), "广告存放URL必须填写成 类似 morvextp://,ftp:// 或 http:// 格式");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("refused.ept")));
}

TEST_F(ContentManager, TemplateEditorChecksFocusesAndSaves) {
  TfrmTempate editor(host_, chooser_);
  editor.show();
  EXPECT_EQ(editor.edtPDFAddr->text(), "");  // a new template shows its own empty address
  EXPECT_EQ(editor.edtCompanyID->text(), "0");
  // With the form still empty, the template name is the first thing complained about.
  EXPECT_FALSE(editor.btnSaveClick());
  EXPECT_EQ(host_.messages.back(), "模板名称必须填写");
  EXPECT_EQ(host_.captions.back(), "内容管理");
  editor.edtTemplateName->setText("晨报");
  editor.edtLocalDir->setText(QString::fromStdString(dir_.Path("pages").string()));
  editor.edtPublishE164Name->setText("e");
  editor.edtPassword->setText("p");
  // In the source this is one escaped backslash, so the field holds "d:\pages" and is refused; the
  // later literal with four gives the two backslashes the check wants.
  editor.edtPDFAddr->setText("morvextp://host/d:\\pages");
  editor.edtAdverUrlHead->setText("http://h/a");
  EXPECT_FALSE(editor.btnSaveClick());
  EXPECT_EQ(host_.messages.back(), "内容服务器URL必须填写成 类似 morvextp://localhost/c:\\\\test 格式");
  EXPECT_EQ(host_.captions.back(), "内容管理");
  // Offscreen the window may not be active; then no widget has the focus and there is nothing to
  // compare.
  EXPECT_TRUE(editor.edtPDFAddr->hasFocus() || QApplication::focusWidget() == nullptr);
  editor.edtPDFAddr->setText("morvextp://host/d:\\\\pages");
  // Passes the form's checks and fails only when the number is parsed, which happens after the
  // file name is chosen. That is why an answer is set here and again before the next save.
  editor.edtCompanyID->setText("12x");
  chooser_.answers = {dir_.Path("issue").string()};
  EXPECT_FALSE(editor.btnSaveClick());
  EXPECT_EQ(host_.messages.back(), "报刊单位ID不正确!");
  EXPECT_EQ(host_.captions.back(), "");  // the reader's title
  editor.edtCompanyID->setText("12");
  // Index 1 is written as "2", which the file is checked for below.
  editor.cbxMainType->setCurrentIndex(1);
  chooser_.answers = {dir_.Path("issue").string()};
  ASSERT_TRUE(editor.btnSaveClick());
  EXPECT_EQ(host_.messages.back(), "模板保存成功！");
  EXPECT_EQ(host_.captions.back(), "模板管理");
  editor.grab().save("template_editor.png");

  // A name ending otherwise gets the extension, even when ".ept" stands inside it.
  TfrmTempate other(host_, chooser_);
  other.show();
  const std::pair<QLineEdit*, QLineEdit*> same[] = {{other.edtTemplateName, editor.edtTemplateName},
                                                    {other.edtLocalDir, editor.edtLocalDir},
                                                    {other.edtCompanyID, editor.edtCompanyID},
                                                    {other.edtPaperID, editor.edtPaperID},
                                                    {other.edtPublishE164Name, editor.edtPublishE164Name},
                                                    {other.edtPassword, editor.edtPassword},
                                                    {other.edtPDFAddr, editor.edtPDFAddr},
                                                    {other.edtAdverUrlHead, editor.edtAdverUrlHead}};
  // Copied after other is shown, since showing it resets its fields. The text is enough to pass
  // the checks; the lists keep their first entries.
  for (const auto& [to, from] : same) to->setText(from->text());
  chooser_.answers = {dir_.Path("x.ept.bak").string()};
  ASSERT_TRUE(other.btnSaveClick());
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("x.ept.bak.ept")));

  // Read back from disk, so the checks cover what was written and not what the editor holds in
  // memory.
  publishing::TContentTemplate saved;
  std::string error;
  ASSERT_EQ(saved.LoadFromFile(dir_.Path("issue.ept").string(), error),
            publishing::TContentTemplate::LoadResult::Ok);
  EXPECT_EQ(saved.TemplateName, "晨报");
  EXPECT_EQ(saved.CompanyID, 12);
  EXPECT_EQ(saved.strMainType, "2");

  // Editing keeps the paper's URL the editor has no field for.
  saved.strPaperURL = "http://h/paper";
  // Puts a paper URL into the file behind the editor's back; the form itself has no way to enter
  // one.
  ASSERT_TRUE(saved.SaveToFile(dir_.Path("issue.ept").string(), error));
  TfrmTempate again(host_, chooser_);
  // Loaded before it is shown, because showing is what copies the template into the fields.
  ASSERT_TRUE(again.LoadTemplate(dir_.Path("issue.ept").string()));
  again.show();
  EXPECT_EQ(again.cbxMainType->currentIndex(), 1);
  // No name is queued for the chooser: an edited template is saved to the file it came from.
  EXPECT_TRUE(again.btnSaveClick());
  ASSERT_EQ(saved.LoadFromFile(dir_.Path("issue.ept").string(), error),
            publishing::TContentTemplate::LoadResult::Ok);
  EXPECT_EQ(saved.strPaperURL, "http://h/paper");
}
