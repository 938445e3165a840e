// Content publishing in the main window with the fake core: the content manager from the
// navigation window, the publish shown in the left panel and hidden when the mode leaves it,
// the save, upload and publish buttons on the current publish, and the close that asks to save.
#include "nuvel/reader/main_publishing.h"

#include <QAbstractButton>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <optional>

#include "nuvel/publishing/content_template.h"
#include "nuvel/publishing/forms/content_mgr_dialog.h"
#include "nuvel/publishing/forms/upload_state.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/navigate_form.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/reader/tests/startup_fixture.h"
#include "nuvel/widgets/png_button.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

class ScriptedFileChooser : public TFileChooser {
 public:
  std::deque<std::optional<std::string>> answers;
  int asked = 0;
  std::optional<std::string> OpenFile(const std::string&, const std::string&, const std::string&) override {
    return Next();
  }
  std::optional<std::string> SaveFile(const std::string&, const std::string&, const std::string&) override {
    return Next();
  }

 private:
  std::optional<std::string> Next() {
    ++asked;
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// The advertising library's publishing calls: a passport granted, part URLs counted.
struct FakeAdverts {
  static inline int passports = 0, parts = 0, submits = 0, submittedPaper = 0;
  static TPublishAdverFunctions Functions() {
    passports = parts = submits = submittedPaper = 0;
    TPublishAdverFunctions f;
    f.GetUploadPassport_Sync = [](int, int, const char*, const char*, int* out) {
      ++passports;
      *out = 777;
      return 1;
    };
    f.BeginWritePartURL = [] {};
    f.AddPartURLToBuf = [](int, const char*, const char*) { ++parts; };
    f.SubmitWriteURL = [](int passport, int paper, const char*, const char*, const char*, const char*) {
      ++submits;
      submittedPaper = paper;
      return passport == 777 ? 1 : -1;
    };
    return f;
  }
};

class MainPublishingTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    for (const char* page : {"01.pdf", "02.pdf", "03.pdf"})
      sandbox_.WriteFile(std::string("pages/") + page, "%PDF");
    publishing::TContentTemplate t;
    t.LocalDir = sandbox_.Path("pages").string();
    t.strMainType = "1";
    t.PdfAddr = "http://127.0.0.1/up";
    t.PaperID = 31;
    template_ = sandbox_.Path("paper.ept").string();
    std::string error;
    ASSERT_TRUE(t.SaveToFile(template_, error)) << error;
    form_ = StartedForm("[CFGSYSTEM]\r\nMaxPaneScale=1\r\n[UserConfig]\r\nClosePrompt=0\r\nCloseMin=0\r\n");
    publishing_ = form_->Publishing();
    ASSERT_NE(publishing_, nullptr);
    publishing_->SetFileChooser(&chooser_);
    publishing_->Host().BindAdverFunctions(FakeAdverts::Functions());
    Control().Today = [] { return std::string("20261213"); };
    // A publish replaced by the next case's is dropped.
    Control().AskSaveChanges = [] { return int(QMessageBox::No); };
    form_->resize(900, 700);
    form_->show();
    Control().RunModal = [this](QDialog& d) {
      if (auto* chooser = dynamic_cast<TdlgContentMgr*>(&d)) {
        chooser->RadioGroup()->button(operation_)->setChecked(true);
        chooser->OkButton()->click();
        return chooser->result();
      }
      if (dynamic_cast<TFrmUploadState*>(&d)) {
        ++uploadStates_;
        uploadButtonEnabled_ = form_->Controls()->btnUpload->isEnabled();
      }
      return int(QDialog::Rejected);
    };
  }
  void TearDown() override {
    form_.reset();
    ModualManager().SetMode(0);
    StartupTest::TearDown();
  }
  TContentMgrControl& Control() { return publishing_->Control(); }
  // A new publish of the template's three pages, never saved.
  void NewPublish() { ASSERT_TRUE(Control().NewPublishFromTemplate(template_)); }
  bool ButtonsShown() {
    TMainWindowControls& c = *form_->Controls();
    return c.btnSave->isVisibleTo(form_.get()) && c.btnUpload->isVisibleTo(form_.get()) &&
           c.btnPublish->isVisibleTo(form_.get());
  }

  std::unique_ptr<TForm1> form_;
  TMainPublishing* publishing_ = nullptr;
  ScriptedFileChooser chooser_;
  std::string template_;
  int operation_ = 2;
  int uploadStates_ = 0;
  bool uploadButtonEnabled_ = false;
};

TEST_F(MainPublishingTest, ContentManagerShowsTheNewPublishUntilTheModeLeaves) {
  struct Run {
    int result;
    bool inside;
  };
  std::vector<Run> runs;
  SetNavigationWindowRunner([&](TfrmNavigate& w) {
    w.btnContentMgr->click();
    runs.push_back({w.result(), w.OpenedInside()});
  });
  // The file dialog cancelled: nothing shown, the navigation window stays.
  form_->Commands()->ShowNavigationWindow(false);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].result, QDialog::Accepted);
  EXPECT_EQ(ModualManager().GetMode(), 0);
  EXPECT_EQ(Control().GetCurrentPublish(), nullptr);

  // A new publish from the template: the content mode, the page list in the left panel, the
  // three buttons, and the navigation window closed as opened from inside.
  chooser_.answers = {template_};
  form_->Commands()->ShowNavigationWindow(false);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].result, QDialog::Accepted);
  EXPECT_TRUE(runs[1].inside);
  EXPECT_EQ(ModualManager().GetMode(), 6);
  ASSERT_NE(Control().GetCurrentPublish(), nullptr);
  EXPECT_EQ(form_->LeftPanelWidth(), 200);
  EXPECT_EQ(form_->Controls()->pnlLeft->width(), 200);
  EXPECT_EQ(form_->Panel()->x(), 200);
  EXPECT_TRUE(ButtonsShown());
  TfrmPdfList* list = Control().GetContentDisplay().PageList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->parentWidget(), form_->LeftPanel());
  EXPECT_EQ(list->ListView1()->topLevelItemCount(), 3);
  // On screen: the page list fills the left panel, the bar shows the three buttons.
  const QImage shot = form_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save("nuvel_main_window_publish.png");
  EXPECT_EQ(list->geometry(), form_->LeftPanel()->rect());
  const QRect save = form_->Controls()->btnSave->geometry().translated(
      form_->Controls()->pnlBottom->mapTo(form_.get(), QPoint(0, 0)));
  EXPECT_NE(shot.pixel(save.center()), shot.pixel(save.right() + 60, save.center().y()));
  // Its first page goes on screen through the main window's message.
  EXPECT_FALSE(form_->ReadingStarted());
  for (int i = 0; i < 20 && !form_->ReadingStarted(); ++i) ProcessMessages();
  EXPECT_TRUE(form_->ReadingStarted());

  // Reading a paper again hides the publish; it stays current for the buttons.
  ModualManager().SetMode(1);
  EXPECT_EQ(form_->LeftPanelWidth(), 7);
  EXPECT_EQ(form_->Panel()->x(), 7);
  EXPECT_FALSE(ButtonsShown());
  EXPECT_EQ(Control().GetContentDisplay().PageList(), nullptr);
  EXPECT_NE(Control().GetCurrentPublish(), nullptr);
}

TEST_F(MainPublishingTest, SaveButtonNamesChecksAndReportsTheFile) {
  MessageBoxRecorder boxes;
  TMainWindowControls& c = *form_->Controls();
  // Without a publish the button does nothing.
  c.btnSave->click();
  EXPECT_TRUE(boxes.Take().empty());
  EXPECT_EQ(chooser_.asked, 0);

  const fs::path out = sandbox_.Path("out");
  fs::create_directories(out);
  sandbox_.WriteFile("blocker", "a file where a folder should be");
  const QString saved = Q(kPublishSavedText), failed = Q(kPublishSaveFailedText);
  const std::string replaced = (out / "second.epb").string();
  struct Case {
    const char* what;
    std::string answer;
    std::deque<int> replies;  // to the replace question
    std::string expectFile;   // "" when nothing may be written
    std::vector<QString> texts;
  };
  const Case cases[] = {
      {"upper-case extension kept", (out / "First.EPB").string(), {}, (out / "First.EPB").string(), {saved}},
      {"extension added", (out / "second").string(), {}, replaced, {saved}},
      {"existing file kept on No",
       replaced,
       {IDNO},
       "",
       {Q("%1 已经存在，要替换它吗？").arg(QString::fromStdString(replaced))}},
      {"existing file replaced on Yes",
       replaced,
       {IDYES},
       replaced,
       {Q("%1 已经存在，要替换它吗？").arg(QString::fromStdString(replaced)), saved}},
      {"folder cannot be made", sandbox_.Path("blocker/x.epb").string(), {}, "", {failed}},
  };
  for (const Case& k : cases) {
    NewPublish();
    chooser_.answers = {k.answer};
    boxes.answers = k.replies;
    const auto before = fs::exists(replaced) ? fs::last_write_time(replaced) : fs::file_time_type{};
    const bool wasThere = fs::exists(replaced);
    c.btnSave->click();
    // The replace question: yes or no, No the default.
    if (!k.replies.empty())
      EXPECT_EQ(boxes.boxes.at(0).kind, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2) << k.what;
    EXPECT_EQ(boxes.Take(), k.texts) << k.what;
    EXPECT_TRUE(chooser_.answers.empty()) << k.what;
    if (!k.expectFile.empty()) {
      EXPECT_TRUE(fs::is_regular_file(k.expectFile)) << k.what;
      EXPECT_EQ(Control().GetCurrentPublish()->FFileName, k.expectFile) << k.what;
    } else {
      EXPECT_TRUE(Control().GetCurrentPublish()->FFileName.empty()) << k.what;
      if (wasThere) {
        EXPECT_EQ(fs::last_write_time(replaced), before) << k.what;
      }
    }
  }
  EXPECT_FALSE(fs::exists(out / "First.EPB.epb"));

  // A publish with its file saves there without asking; a file that cannot be written is
  // reported, not raised.
  NewPublish();
  chooser_.answers = {(out / "third.epb").string()};
  c.btnSave->click();
  boxes.Take();
  const int asked = chooser_.asked;
  c.btnSave->click();
  EXPECT_EQ(chooser_.asked, asked);
  EXPECT_EQ(boxes.Take(), std::vector<QString>{saved});
  fs::remove(out / "third.epb");
  fs::create_directory(out / "third.epb");
  c.btnSave->click();
  EXPECT_EQ(boxes.Take(), std::vector<QString>{failed});
}

TEST_F(MainPublishingTest, UploadOpensTheStateWindowAndPublishReachesTheServer) {
  MessageBoxRecorder boxes;
  TMainWindowControls& c = *form_->Controls();
  c.btnUpload->click();
  c.btnPublish->click();
  EXPECT_EQ(uploadStates_, 0);
  EXPECT_TRUE(boxes.Take().empty());

  NewPublish();
  publishing::TContentPublish* publish = Control().GetCurrentPublish();
  // Not uploaded: publishing is refused with the publish's own text.
  c.btnPublish->click();
  EXPECT_EQ(boxes.Take(), std::vector<QString>{Q("该报刊未全部完整上传，请上传完整后再发布给读者。")});
  EXPECT_EQ(FakeAdverts::submits, 0);

  // The upload asks for the passport, queues every page (the uploader library is missing
  // here, so each fails at once) and opens the state window, with the button enabled again.
  c.btnUpload->click();
  EXPECT_EQ(FakeAdverts::passports, 1);
  EXPECT_EQ(uploadStates_, 1);
  EXPECT_TRUE(uploadButtonEnabled_);
  EXPECT_TRUE(c.btnUpload->isEnabled());
  for (const auto& item : publish->FItems) EXPECT_EQ(item->FState, publishing::kItemUploadFailed);

  // A passport refused: the main window's short notice, no box and no state window.
  publishing_->Host().BindAdverFunctions(TPublishAdverFunctions{});
  QStringList notices;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<TfrmLoginProp*>(w); p && p->NoticeShown()) {
        notices << p->lblHind->text();
        p->grab().save("nuvel_upload_refused_notice.png");
        p->EndNotice();
      }
  });
  user.start(10);
  c.btnUpload->click();
  user.stop();
  EXPECT_EQ(uploadStates_, 1);
  EXPECT_EQ(notices, QStringList{Q("上传验证权限失败，请检查模板中的设置")});
  EXPECT_TRUE(boxes.Take().empty());

  // Every page uploaded: the publish goes to the advertising library with its paper.
  publishing_->Host().BindAdverFunctions(FakeAdverts::Functions());
  for (auto& item : publish->FItems) item->FState = publishing::kItemUploaded;
  c.btnPublish->click();
  EXPECT_EQ(FakeAdverts::submits, 1);
  EXPECT_EQ(FakeAdverts::submittedPaper, 31);
  EXPECT_EQ(FakeAdverts::parts, 3);
}

TEST_F(MainPublishingTest, ClosingAsksToSaveAChangedPublish) {
  NewPublish();
  std::vector<int> replies = {QMessageBox::Cancel, QMessageBox::No};
  int asked = 0;
  Control().AskSaveChanges = [&] { return replies[asked++]; };
  // A window that has shown a page closes rather than hides.
  form_->SetReadingStarted(true);
  // Cancelled: the window stays.
  form_->Controls()->btnClose->click();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(form_->isVisible());
  // Dropped: it closes.
  form_->Controls()->btnClose->click();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(form_->isVisible());
}

}  // namespace
