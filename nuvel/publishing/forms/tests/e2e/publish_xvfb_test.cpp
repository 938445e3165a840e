// A publisher's whole road on a real display: a template saved from the content manager, a new
// publish over reportlab pages, saved, uploaded by the uploader library to nginx and published.
// The main window is a stand-in with the same left panel, buttons and page view; the advertising
// side is scripted. Runs in a network namespace of its own, with its own Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>

#include "hoistway/CommTask.h"
#include "hoistway/Hoistway.h"
#include "hoistway/Task.h"
#include "hoistway/tests/upload_fixture.h"
#include "nuvel/publishing/forms/content_mgr_control.h"
#include "nuvel/publishing/forms/content_mgr_dialog.h"
#include "nuvel/publishing/forms/template_editor.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/forms/upload_state.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/publishing/tests/linked_hoistway.h"
#include "nuvel/publishing/uploader.h"
#include "nuvel/widgets/message_loop.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/xvfb_display.h"

namespace {

// Uploads through the library; every message also shows in the window's status line.
class Host : public publishing::test::FakePublishHost {
 public:
  // Points at the window's label and does not own it. While it is null, messages are still
  // recorded but not drawn.
  QLabel* status = nullptr;
  int AddUploadTask(const std::string& local, const std::string& url, const std::string& user,
                    const std::string& password) override {
    // The fake's record is what the road later counts in host.uploads. Its return value is
    // dropped, so the caller gets the library's number from the next line.
    FakePublishHost::AddUploadTask(local, url, user, password);
    // The leading :: picks the library's function. Without it the name would resolve to this
    // member, since const char* converts to std::string, and the call would recurse without end.
    return ::AddUploadTask(local.c_str(), url.c_str(), user.c_str(), password.c_str());
  }
  void ShowBox(const std::string& text, publishing::MessageIcon icon, const std::string& caption) override {
    FakePublishHost::ShowBox(text, icon, caption);
    if (status) status->setText(QString::fromStdString(text));
  }
};

// The reader's main window as far as publishing sees it; the page view shows page 1 as
// pdftoppm draws it.
class StandInWindow : public QWidget, public TContentWindow {
 public:
  // Assigns all the pointers declared below, which have no initial values of their own. Each
  // widget ends up as a child of the window, so Qt deletes them with it and nothing here needs a
  // destructor.
  StandInWindow() {
    auto* outer = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    // Walks over the addresses of the three members, so that the new buttons land in the members
    // themselves. The explicit hide() matters: showing a parent also shows its children, except
    // those hidden on purpose, so the buttons stay away until ShowContentButtons(true).
    for (auto** b : {&save, &upload, &publish}) {
      *b = new QPushButton(this);
      (*b)->hide();
      bar->addWidget(*b);
    }
    save->setText("保存"), upload->setText("上传"), publish->setText("发布");
    bar->addStretch();
    status = new QLabel(this);
    bar->addWidget(status);
    outer->addLayout(bar);
    auto* row = new QHBoxLayout;
    panel = new QWidget(this);
    panel->setLayout(new QVBoxLayout);
    panel->layout()->setContentsMargins(0, 0, 0, 0);
    // Only the starting width; SetLeftPanelWidth replaces it.
    panel->setFixedWidth(7);
    row->addWidget(panel);
    page = new QLabel(this);
    page->setMinimumSize(420, 560);
    page->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    row->addWidget(page, 1);
    outer->addLayout(row, 1);
    resize(680, 660);
  }
  QWidget* LeftPanel() override { return panel; }
  void SetLeftPanelWidth(int width) override { panel->setFixedWidth(width); }
  void ShowContentButtons(bool shown) override {
    for (QPushButton* b : {save, upload, publish}) b->setVisible(shown);
  }
  void SetViewMode(int) override {}
  // Draws page 1 to a PNG next to the PDF and shows that. With -singlefile pdftoppm adds no page
  // number, so 01.pdf becomes 01.pdf.view.png, the name loaded below. A failed run returns false
  // and leaves the old picture; a PNG that cannot be read clears the label and also returns false.
  bool OpenPdfFile(const std::string& path) override {
    const std::string prefix = path + ".view";
    if (morvex::test::RunCommand(
            {"pdftoppm", "-png", "-r", "50", "-f", "1", "-l", "1", "-singlefile", path, prefix})
            .exitCode != 0)
      return false;
    QPixmap shown(QString::fromStdString(prefix + ".png"));
    page->setPixmap(shown);
    return !shown.isNull();
  }
  void SetCurrentPart(int32_t, int32_t) override {}
  void FitToWidth(bool) override {}

  QWidget* panel;
  QLabel* page;
  QLabel* status;
  QPushButton *save, *upload, *publish;
};

// Returns 0, or the number of the check that failed. The numbers are kept distinct so that the
// result alone names the step. The steps build on each other: the template saved in 1 is opened in
// 2, and the publish made there is the one saved, uploaded and published.
int PublisherRoad() {
  morvex::test::Sandbox sandbox;
  // Declared before the application so that it is destroyed after it: Qt still has its display
  // while it shuts down.
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  // Has to come before QApplication, which picks its platform plugin while being constructed. The
  // last argument overwrites a value inherited from the environment.
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // NOLINT(concurrency-mt-unsafe): before any thread of ours
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
  // locals declared ahead of it and not temporaries.
  int argc = 1;
  char name[] = "publish_xvfb";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  hoistway_test::Nginx nginx;
  CHECK_OR(nginx.Start(sandbox.Root()), 3);

  // Twelve newspaper pages.
  const auto pagesDir = sandbox.Path("pages");
  CHECK_OR(morvex::test::RunCommand({"/usr/bin/python3",
                                     morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
                                     sandbox.Path("made").string(), "12"})
                   .exitCode == 0,
           4);
  std::filesystem::create_directories(pagesDir);
  for (int i = 1; i <= 12; ++i) {
    char page[16];
    // Two digits keep the names in page order even when compared as text: demo2.pdf becomes
    // 02.pdf, ahead of 10.pdf.
    std::snprintf(page, sizeof page, "%02d.pdf", i);
    std::filesystem::copy_file(sandbox.Path("made/demo" + std::to_string(i) + ".pdf"), pagesDir / page);
  }

  // Receives the library's notices, so it must exist before InitUploader is given its window and
  // must last until UnInitUploader.
  hoistway_test::NotifyWindow notices;
  hoistway::SetBlockPauseMs(0);
  InitUploader(notices.Window());
  StandInWindow window;
  Host host;
  host.status = window.status;
  publishing::test::QueuedChooser chooser;
  TContentMgrControl control(window, host, chooser);
  // A fixed day makes the dated folder predictable; the checks on the server's files and on the
  // published URL both expect 20240101.
  control.Today = [] { return std::string("20240101"); };
  // The slots drop the results of the three calls, so a failure shows only in what the road checks
  // after each click: the saved file, the number of uploads, the last message.
  QObject::connect(window.save, &QPushButton::clicked, [&] { control.SaveCurrentPublish(); });
  QObject::connect(window.upload, &QPushButton::clicked, [&] { control.UploadCurrentPublish(); });
  QObject::connect(window.publish, &QPushButton::clicked, [&] { control.PublishCurrentPublish(); });
  window.show();

  // 1. A new template, typed into the editor and saved under the program's Template folder.
  const std::string templateFile = (sandbox.ProgramDir() / "Template" / "晨报").string();
  // Stands in for running the dialog modally, so the road can fill it in with no user present. The
  // cast is unchecked: it holds because operation 0, the only one run in this step, brings up the
  // template editor.
  control.RunModal = [&](QDialog& dialog) {
    auto& editor = static_cast<TfrmTempate&>(dialog);
    editor.show();
    editor.edtTemplateName->setText("晨报");
    editor.edtLocalDir->setText(QString::fromStdString(pagesDir.string()));
    editor.edtPaperName->setText("晨报");
    editor.edtCompanyID->setText("12");
    editor.edtPaperID->setText("345");
    // Key events go through the field's own input handling and emit textEdited, which setText does
    // not.
    QTest::keyClicks(editor.edtPublishE164Name, "publisher");
    QTest::keyClicks(editor.edtPassword, "pw");
    editor.edtPDFAddr->setText("http://127.0.0.1/dav/up");
    editor.edtAdverUrlHead->setText("http://127.0.0.1/dav/adverts");
    // Queued before the click, because mouseClick delivers its events directly and the chooser is
    // asked before it returns. The name has no extension; the check after the dialog expects .ept
    // to have been added.
    chooser.answers = {templateFile};
    QTest::mouseClick(editor.btnSave, Qt::LeftButton);
    editor.grab().save("publish_e2e_template.png");
    return 0;
  };
  {
    TdlgContentMgr chooserDialog;
    chooserDialog.show();
    chooserDialog.grab().save("publish_e2e_chooser.png");
    // No radio button is touched first, so this accepts the dialog's initial choice, which the
    // next check expects to be operation 0.
    QTest::mouseClick(chooserDialog.OkButton(), Qt::LeftButton);
    CHECK_OR(chooserDialog.FOperation == 0, 5);
    CHECK_OR(control.RunOperation(chooserDialog.FOperation), 6);
  }
  CHECK_OR(host.messages.back() == "模板保存成功！", 7);
  CHECK_OR(std::filesystem::exists(templateFile + ".ept"), 8);

  // 2. "(&3)新建内容发布" over that template: twelve pages listed, page 1 shown.
  {
    TdlgContentMgr chooserDialog;
    chooserDialog.show();
    // Button ids count from 0 while the captions count from 1, so the entry marked (&3) is button
    // 2 and gives operation 2.
    QTest::mouseClick(chooserDialog.RadioGroup()->button(2), Qt::LeftButton, {},
                      QPoint(8, 8));  // on its circle
    QTest::mouseClick(chooserDialog.OkButton(), Qt::LeftButton);
    CHECK_OR(chooserDialog.FOperation == 2, 9);
    // Opening takes the full file name, extension included, unlike the save above.
    chooser.answers = {templateFile + ".ept"};
    CHECK_OR(control.RunOperation(2), 10);
  }
  TfrmPdfList* list = control.GetContentDisplay().PageList();
  // The pointer is tested first, so a missing list ends the road with 11 and not with a crash.
  // Rows count from 0 and titles from 1: row 11 is 第12版.
  CHECK_OR(list && list->CountLabel()->text() == "待上传列表 共12版", 11);
  CHECK_OR(list->ListView1()->topLevelItem(0)->text(0) == "第01版", 12);
  CHECK_OR(list->ListView1()->topLevelItem(11)->text(0) == "第12版", 13);
  // What the main window does on the display's request: the first page file in the view.
  CHECK_OR(window.OpenPdfFile(control.GetContentDisplay().FirstPageFile()), 14);
  // The constructor hid all three, so being visible now proves that the new publish asked for them
  // through ShowContentButtons.
  CHECK_OR(window.save->isVisible() && window.upload->isVisible() && window.publish->isVisible(), 15);
  QApplication::processEvents();
  window.grab().save("publish_e2e_list.png");

  // 3. Saved, 4. uploaded, 5. published.
  chooser.answers = {(sandbox.ProgramDir() / "Publish" / "issue").string()};
  // The button's slot runs inside the click, so the file can be looked for straight away. As with
  // the template, the extension is added to the chosen name.
  QTest::mouseClick(window.save, Qt::LeftButton);
  CHECK_OR(std::filesystem::exists(sandbox.ProgramDir() / "Publish" / "issue.epb"), 16);
  QTest::mouseClick(window.upload, Qt::LeftButton);
  publishing::TContentPublish* publish = control.GetCurrentPublish();
  // All twelve tasks are handed over by the time the click returns, but the transfers themselves
  // go on in the library; hence the polling that follows.
  CHECK_OR(host.uploads.size() == 12, 17);
  // The library reports to the test's own window, so this loop carries each state over to the
  // publish by task number. It visits all items in each round and does not stop at the first
  // unfinished one, so that later items are kept up to date too.
  const bool ended = morvex::test::PollUntil(
      [&] {
        bool all = true;
        for (auto& item : publish->FItems) {
          const int state = notices.LastState(item->FTaskID);
          // Takes the item's earlier state as an output and is not read here. The test for state
          // >= 0 keeps a negative value out of the uint8_t cast, where -1 would turn into 255.
          uint8_t old = 0;
          if (state >= 0)
            publish->SetItemStateByTask(static_cast<int32_t>(item->FTaskID), static_cast<uint8_t>(state),
                                        old);
          all = all && state == hoistway::kTaskDone;
        }
        return all;
      },
      std::chrono::seconds(120));
  CHECK_OR(ended, 18);
  // Compares contents by hash, page by page. Page 1 fails with 21 and page 12 with 32, which is
  // why the next check starts at 40.
  for (int i = 1; i <= 12; ++i) {
    char page[16];
    std::snprintf(page, sizeof page, "%02d.pdf", i);
    CHECK_OR(hoistway_test::Sha256OfFile(nginx.Root() / "dav/up/20240101" / page) ==
                 hoistway_test::Sha256OfFile(pagesDir / page),
             20 + i);
  }
  QTest::mouseClick(window.publish, Qt::LeftButton);
  CHECK_OR(host.messages.back() == "内容发布成功", 40);
  CHECK_OR(host.parts.size() == 12 && host.parts[0].url == "20240101/01.pdf", 41);
  QApplication::processEvents();
  window.grab().save("publish_e2e_published.png");
  // Must come before the notice window goes out of scope, as the library was given that window.
  UnInitUploader();
  return 0;
}

class WrapperHost : public Host {
 public:
  // Not owned, and used without a null test, so it has to be set before the first upload.
  publishing::TUploader* uploader = nullptr;
  int AddUploadTask(const std::string& local, const std::string& url, const std::string& user,
                    const std::string& password) override {
    // The fake's record only: Host's own would hand the task to the upload library a second time.
    FakePublishHost::AddUploadTask(local, url, user, password);  // NOLINT(bugprone-parent-virtual-call)
    // The task has to go through the wrapper so that it is the one tracking it and passing its
    // notices on to the state window.
    return uploader->AddUploadTask(local, url, user, password);
  }
};

// Uploads watched in the upload state window, the notices reaching it through the uploader
// wrapper on the GUI thread; then published, and pages retitled and reordered in the list.
int UploadStateRoad() {
  morvex::test::Sandbox sandbox;
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // NOLINT(concurrency-mt-unsafe): before any thread of ours
  int argc = 1;
  char name[] = "upload_state_xvfb";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  TMessageLoopAdapter loop;
  hoistway_test::Nginx nginx;
  CHECK_OR(nginx.Start(sandbox.Root()), 3);
  for (int i = 1; i <= 6; ++i) {
    char page[16];
    std::snprintf(page, sizeof page, "%02d.pdf", i);
    // 2u << 20 is 2097152 bytes, so each of the six files is 2 MiB.
    hoistway_test::MakeFile(sandbox.Path(std::string("pages/") + page), 2u << 20);
  }
  hoistway::SetBlockPauseMs(0);  // unpaced: the test need not wait out the pacing
  // The template is filled in directly and not through the editor, then written out because
  // NewPublishFromTemplate takes a file.
  publishing::TContentTemplate t;
  t.LocalDir = sandbox.Path("pages").string();
  t.PdfAddr = "http://127.0.0.1/dav/up";
  t.strAdverURLHead = "http://127.0.0.1/dav/adverts";
  t.strMainType = "1";
  t.PaperID = 6;
  std::string error;
  CHECK_OR(t.SaveToFile(sandbox.Path("paper.ept").string(), error), 4);

  // The uploader is built on this object, so it is declared first and destroyed last.
  publishing::test::LinkedHoistway library;
  publishing::TUploader uploader(library);
  CHECK_OR(uploader.InitUploader(), 5);
  StandInWindow window;
  WrapperHost host;
  host.status = window.status;
  host.uploader = &uploader;
  publishing::test::QueuedChooser chooser;
  TContentMgrControl control(window, host, chooser);
  // No video host is given, as this road publishes no videos; only the uploader is needed.
  control.SetVideoPublishing(nullptr, &uploader);
  control.Today = [] { return std::string("20240101"); };
  window.show();
  CHECK_OR(control.NewPublishFromTemplate(sandbox.Path("paper.ept").string()), 6);
  publishing::TContentPublish* publish = control.GetCurrentPublish();
  CHECK_OR(control.UploadCurrentPublish() && host.uploads.size() == 6, 7);

  const char* allUp = "该报刊已经全部上传完毕，需要“发布”之后才能被读者浏览";
  // The callback must return the dialog's result, so failures are kept here and checked after
  // ShowUploadState. The tests for code == 0 keep the first failure: after a timeout sets 10, the
  // later steps still run but cannot replace it.
  int code = 0;
  control.RunModal = [&](QDialog& dialog) {
    auto& state = static_cast<TFrmUploadState&>(dialog);
    state.show();
    const bool up = morvex::test::PollUntil(
        [&] {
          // No modal loop runs under this callback, so events are pumped by hand; otherwise the
          // window would get no notices on this thread.
          QApplication::processEvents();
          // Exactly one, not at least one: if the message came twice, the wait would run out its
          // 120 seconds and fail with 10.
          return std::count(host.messages.begin(), host.messages.end(), allUp) == 1;
        },
        std::chrono::seconds(120));
    if (!up) {
      code = 10;
      for (const auto& m : host.messages) std::fprintf(stderr, "message %s\n", m.c_str());
      for (int i = 0; i < state.lstFiles->topLevelItemCount(); ++i)
        std::fprintf(stderr, "row %d %s\n", i,
                     state.lstFiles->topLevelItem(i)->text(3).toStdString().c_str());
    }
    state.grab().save("upload_state_e2e.png");
    // Every transfer ended and let its slot go.
    for (const auto& slot : state.transfers)
      if ((slot.tag != 0 || slot.bar->value() != 0) && code == 0) code = 11;
    // Column 3 holds the row's state. It must read 上传完成 here, before the click on publish turns it
    // into 向读者发布成功.
    for (int i = 0; i < state.lstFiles->topLevelItemCount() && code == 0; ++i)
      if (state.lstFiles->topLevelItem(i)->text(3) != "上传完成") code = 12;
    QTest::mouseClick(state.btnPublish, Qt::LeftButton);
    if (host.messages.back() != "内容发布成功" && code == 0) code = 13;
    if (state.lstFiles->topLevelItem(0)->text(3) != "向读者发布成功" && code == 0) code = 14;
    QTest::mouseClick(state.btnClose, Qt::LeftButton);
    return dialog.result();
  };
  control.ShowUploadState();
  CHECK_OR(code == 0, code);
  // Closing the state window must leave the uploader without a window to notify and with no task
  // still tracked.
  CHECK_OR(uploader.NotifyWnd() == plat::HWND() && uploader.TrackedTasks() == 0, 15);
  for (auto& item : publish->FItems)
    CHECK_OR(hoistway_test::Sha256OfFile(nginx.Root() / "dav/up/20240101" / item->FFileName) ==
                 hoistway_test::Sha256OfFile(sandbox.Path("pages/" + item->FFileName)),
             16);

  // Retitled and reordered: the items follow the rows.
  TfrmPdfList* list = control.GetContentDisplay().PageList();
  CHECK_OR(list != nullptr, 17);
  CHECK_OR(list->ListView1Edited(list->ListView1()->topLevelItem(0), "头版要闻"), 18);
  list->ListView1()->setCurrentItem(list->ListView1()->topLevelItem(0));
  // Moves the first row to second place. The title and file travel with the item, while FPartID
  // follows the position: the retitled page goes from index 0 to 1 and gets part 2, and 02.pdf
  // moves up to index 0 as part 1.
  list->miMoveDownClick();
  CHECK_OR(publish->FItems[1]->FTitle == "头版要闻" && publish->FItems[1]->FPartID == 2, 19);
  CHECK_OR(publish->FItems[0]->FFileName == "02.pdf" && publish->FItems[0]->FPartID == 1, 20);
  QApplication::processEvents();
  window.grab().save("upload_state_e2e_list.png");
  // Stopped with the clock real: what runs is cancelled and waited for.
  CHECK_OR(uploader.UnInitUploader(), 21);
  return 0;
}

}  // namespace

TEST(PublishXvfb, TemplateNewPublishSaveUploadPublish) {
  if (!morvex::test::XvfbDisplay::ProgramInstalled("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // The road's return value comes back as the result, so a failure prints the number of its check,
  // such as 24 when page 4 differs on the server.
  EXPECT_EQ(morvex::test::RunInNetNamespace(PublisherRoad), 0);
}

TEST(UploadStateXvfb, UploadsWatchedPublishedAndPagesReordered) {
  if (!morvex::test::XvfbDisplay::ProgramInstalled("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  EXPECT_EQ(morvex::test::RunInNetNamespace(UploadStateRoad), 0);
}
