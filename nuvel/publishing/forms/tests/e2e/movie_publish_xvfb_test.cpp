// A video publisher's road on a real display: "(&5)新建视频播报发布" chosen in the operation
// chooser, three videos added through the file button, uploaded by the uploader library to
// nginx, given their URLs by the video share, typed from the server's catalogue in the type
// picker and published to the operator emulator. The advertising calls go through the reader's
// core proxy to the advertising library, logged in by the node client. The video share is the
// operator's own service and does not exist here: the core proxy loads the scriptable share
// library of the reader's tests from the program folder instead. Runs in a network namespace
// of its own, with its own Xvfb, and ends with a leak check of that process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>

#include "handbill/Handbill.h"
#include "hoistway/Task.h"
#include "hoistway/tests/upload_fixture.h"
#include "nuvel/publishing/forms/content_mgr_control.h"
#include "nuvel/publishing/forms/content_mgr_dialog.h"
#include "nuvel/publishing/forms/movie_pub.h"
#include "nuvel/publishing/forms/movie_type.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/tests/adverts_on_rig.h"
#include "nuvel/publishing/tests/linked_hoistway.h"
#include "nuvel/publishing/uploader.h"
#include "nuvel/reader/video_publish_host.h"
#include "nuvel/widgets/message_loop.h"
#include "testing/check_or.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kPassport = 24681357;

// The main window as far as video publishing sees it: nothing but a place for the chooser.
class StandInWindow : public QWidget, public TContentWindow {
 public:
  StandInWindow() {
    panel_ = new QWidget(this);
    panel_->setLayout(new QVBoxLayout);
    resize(320, 200);
  }
  QWidget* LeftPanel() override { return panel_; }
  void SetLeftPanelWidth(int width) override { panel_->setFixedWidth(width); }
  void ShowContentButtons(bool) override {}
  void SetViewMode(int) override {}
  bool OpenPdfFile(const std::string&) override { return false; }
  void SetCurrentPart(int32_t, int32_t) override {}
  void FitToWidth(bool) override {}

 private:
  QWidget* panel_;
};

// The share library the core proxy loads, scripted through a handle of the test's own; held
// open so that the script outlives the proxy's loading and unloading.
class ShareScript {
 public:
  explicit ShareScript(const std::filesystem::path& library)
      : handle_(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~ShareScript() {
    if (handle_) ::dlclose(handle_);
  }
  bool Run(const std::string& line) {
    auto* script = handle_ ? reinterpret_cast<void (*)(const char*)>(::dlsym(handle_, "Script")) : nullptr;
    if (!script) return false;
    script(line.c_str());
    return true;
  }

 private:
  void* handle_;
};

bool Said(const publishing::test::FakePublishHost& host, const std::string& text) {
  return std::count(host.messages.begin(), host.messages.end(), text) > 0;
}

bool ProcessUntil(const std::function<bool()>& done) {
  return morvex::test::PollUntil(
      [&] {
        QApplication::processEvents();
        return done();
      },
      std::chrono::seconds(120));
}

struct Clip {
  const char* title;
  const char* file;
  const char* director;
  std::vector<std::pair<int, int>> types;  // tree positions: top-level row, child row (-1: none)
  const char* codes;                       // as the server records them
};

const Clip kClips[] = {
    {"新闻联播", "news.rm", "张三", {{0, 0}, {0, 1}}, "0101;0102"},
    {"天气预报", "weather.mpg", "李四", {{0, -1}}, "01"},
    {"足球之夜", "football.rm", "王五", {{1, 0}}, "0201"},
};

// Everything the editor does, run while it is shown as the modal window of the operation.
int DriveEditor(TfrmMoviePub& editor, publishing::test::QueuedChooser& chooser,
                publishing::test::FakePublishHost& host, const std::filesystem::path& videos,
                hoistway_test::Nginx& nginx) {
  editor.show();
  editor.edtCPServURL->setText("http://127.0.0.1/private/videos/");
  editor.edtCPUserName->setText(hoistway_test::Nginx::kUser);
  editor.edtCPPassword->setText(hoistway_test::Nginx::kPassword);
  editor.edtProvider->setText("42");
  editor.edtPubUserName->setText("发布者");
  editor.edtPubPassword->setText("pw");
  for (const Clip& c : kClips) {
    editor.edtMovieTitle->setText(c.title);
    chooser.answers = {(videos / c.file).string()};
    QTest::mouseClick(editor.btnFile, Qt::LeftButton);
    editor.edtDirector->setText(c.director);
    editor.edtBackground->setText("2006");
    QTest::mouseClick(editor.btnAdd, Qt::LeftButton);
  }
  CHECK_OR(editor.lsvMovies->topLevelItemCount() == 3, 100);
  CHECK_OR(editor.Movies()[1]->MovieFileName == (videos / "weather.mpg").string(), 101);
  editor.grab().save("screenshots/movie_e2e_added.png");

  // Uploaded: the three slots fill, then the box goes and the files are on the server.
  QTest::mouseClick(editor.btnUpload, Qt::LeftButton);
  // The last look with all three slots busy is kept, so the bars show how far they came.
  CHECK_OR(ProcessUntil([&] {
             int busy = 0;
             for (const auto& s : editor.transfers) busy += s.tag != 0 && s.bar->value() > 0;
             if (busy == 3) editor.grab().save("screenshots/movie_e2e_uploading.png");
             return Said(host, "上传文件完成");
           }),
           102);
  CHECK_OR(!editor.grpUpload->isVisibleTo(&editor), 103);
  for (int i = 0; i < 3; ++i) {
    CHECK_OR(editor.Movies()[static_cast<size_t>(i)]->MovieStatus == publishing::kMovieUploaded, 104);
    CHECK_OR(editor.lsvMovies->topLevelItem(i)->text(1) == "上传完成", 105);
    const auto stored = nginx.Root() / "private/videos" / kClips[i].file;
    CHECK_OR(hoistway_test::Sha256OfFile(stored) == hoistway_test::Sha256OfFile(videos / kClips[i].file),
             106);
  }

  // URLs from the video share.
  QTest::mouseClick(editor.btnURL, Qt::LeftButton);
  CHECK_OR(ProcessUntil([&] { return Said(host, "获取影片URL完成"); }), 107);
  for (int i = 0; i < 3; ++i) {
    const auto* m = editor.Movies()[static_cast<size_t>(i)];
    CHECK_OR(m->MovieStatus == publishing::kMovieHasURL, 108);
    CHECK_OR(m->MovieURL == std::string("http://share.example/") + kClips[i].file, 109);
    CHECK_OR(editor.lsvMovies->topLevelItem(i)->text(1) == "获取到URL", 110);
  }
  CHECK_OR(editor.btnPublish->isEnabled(), 111);

  // Types picked from the tree for each video, kept with "修改".
  for (int i = 0; i < 3; ++i) {
    QTreeWidgetItem* row = editor.lsvMovies->topLevelItem(i);
    // A double click is a press, a release and the second press, as the view expects.
    const QPoint at = editor.lsvMovies->visualItemRect(row).center();
    QTest::mouseClick(editor.lsvMovies->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(editor.lsvMovies->viewport(), Qt::LeftButton, {}, at);
    CHECK_OR(editor.edtMovieTitle->text() == kClips[i].title, 112);
    QTest::mouseClick(editor.btnTypes, Qt::LeftButton);
    CHECK_OR(editor.lsvTypes->topLevelItemCount() == static_cast<int>(kClips[i].types.size()), 113);
    QTest::mouseClick(editor.btnChange, Qt::LeftButton);
  }

  QTest::mouseClick(editor.btnPublish, Qt::LeftButton);
  CHECK_OR(Said(host, "发布视频内容到服务器成功"), 114);
  for (int i = 0; i < 3; ++i) {
    CHECK_OR(editor.Movies()[static_cast<size_t>(i)]->MovieStatus == publishing::kMoviePublished, 115);
    CHECK_OR(editor.lsvMovies->topLevelItem(i)->text(1) == "发布成功", 116);
  }
  QApplication::processEvents();
  editor.grab().save("screenshots/movie_e2e_published.png");
  editor.AskSaveChanges = [] { return QMessageBox::No; };
  QTest::mouseClick(editor.btnCancel, Qt::LeftButton);
  return 0;
}

// Picks the clip's types in the tree with ">>" and confirms.
int DrivePicker(TfrmMovieType& picker, const Clip& clip) {
  picker.show();  // loads the catalogue
  CHECK_OR(picker.lsvTypes->topLevelItemCount() == 2, 200);
  picker.lsvTypes->expandAll();
  for (const auto& [top, child] : clip.types) {
    QTreeWidgetItem* node = picker.lsvTypes->topLevelItem(top);
    if (child >= 0) node = node->child(child);
    CHECK_OR(node != nullptr, 201);
    QTest::mouseClick(picker.lsvTypes->viewport(), Qt::LeftButton, {},
                      picker.lsvTypes->visualItemRect(node).center());
    QTest::mouseClick(picker.btnAdd, Qt::LeftButton);
  }
  QApplication::processEvents();
  picker.grab().save(QString("screenshots/movie_e2e_types_%1.png").arg(clip.file));
  QTest::mouseClick(picker.btnSave, Qt::LeftButton);
  return 0;
}

int VideoPublisherRoad() {
  rosterly_test::NodeRig rig;  // real time: nginx, Xvfb and the uploader run on it
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // NOLINT(concurrency-mt-unsafe): before any thread of ours
  int argc = 1;
  char name[] = "movie_publish_xvfb";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  TMessageLoopAdapter loop;
  std::filesystem::create_directories("screenshots");

  hoistway_test::Nginx nginx;
  CHECK_OR(nginx.Start(rig.sandbox.Root()), 3);
  rig.sandbox.WriteFile(
      "adverts/movie_types.json",
      R"([["0101", "国内"], ["01", "新闻"], ["0102", "国际"], ["02", "体育"], ["0201", "足球"]])");
  rig.emulatorArgs = {"--adverts", rig.sandbox.Path("adverts").string(), "--passport",
                      "42,4294967295,发布者,pw," + std::to_string(kPassport)};
  CHECK_OR(rig.Start() && rig.WaitContacted(), 4);
  user_base_info info = rosterly_test::LoginRecord("alice", "apw");
  const auto login = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  CHECK_OR(login && *login == CNodeClient::kLoggedInResult, 5);
  CHECK_OR(rig.OnGui([] { return InitAdver(); }) == 1, 6);

  // The share answers each uploaded file by its name (the server address ends in '/').
  std::filesystem::create_directories(rig.sandbox.ProgramDir() / "Video");
  rig.sandbox.InstallProgramFile(FAKE_VIDEO_SHARE, "Video/libSnClient.so");
  ShareScript share(rig.sandbox.ProgramDir() / "Video/libSnClient.so");
  for (const Clip& c : kClips)
    CHECK_OR(share.Run(std::string("url ") + c.file + " http://share.example/" + c.file + " 0"), 7);

  TCoreProxy proxy;
  SetCoreProxy(&proxy);
  publishing::test::BindAdvertsOnRig(proxy, rig);
  TCoreProxyVideoHost video(proxy);
  publishing::test::RigPassportHost host(rig);

  const auto videos = rig.sandbox.Path("videos");
  for (const Clip& c : kClips) hoistway_test::MakeFile(videos / c.file, 24u << 20);
  hoistway::SetBlockPauseMs(0);
  publishing::test::LinkedHoistway library;
  publishing::TUploader uploader(library);
  CHECK_OR(uploader.InitUploader(), 8);

  StandInWindow window;
  publishing::test::QueuedChooser chooser;
  TContentMgrControl control(window, host, chooser);
  control.SetVideoPublishing(&video, &uploader);
  window.show();

  int code = -1;
  size_t picked = 0;
  control.RunModal = [&](QDialog& dialog) {
    if (auto* picker = dynamic_cast<TfrmMovieType*>(&dialog)) {
      if (picked >= std::size(kClips)) return static_cast<int>(QDialog::Rejected);
      const int r = DrivePicker(*picker, kClips[picked++]);
      if (r != 0) code = r;
      return picker->result();
    }
    if (auto* editor = dynamic_cast<TfrmMoviePub*>(&dialog))
      code = DriveEditor(*editor, chooser, host, videos, nginx);
    return dialog.result();
  };
  {
    TdlgContentMgr chooserDialog;
    chooserDialog.show();
    QTest::mouseClick(chooserDialog.RadioGroup()->button(4), Qt::LeftButton, {},
                      QPoint(8, 8));  // on its circle
    QApplication::processEvents();
    chooserDialog.grab().save("screenshots/movie_e2e_chooser.png");
    QTest::mouseClick(chooserDialog.OkButton(), Qt::LeftButton);
    CHECK_OR(chooserDialog.FOperation == 4, 9);
    CHECK_OR(chooserDialog.RadioGroup()->button(4)->text() == "(&5)新建视频播报发布", 10);
  }
  CHECK_OR(control.RunOperation(4), 11);
  if (code != 0)
    for (const auto& m : host.messages) std::fprintf(stderr, "message %s\n", m.c_str());
  CHECK_OR(code == 0, code);
  CHECK_OR(picked == std::size(kClips), 12);

  // The server's record of the batch: each video's URL and chosen type codes.
  const QJsonArray batches =
      QJsonDocument::fromJson(QByteArray::fromStdString(rig.em.Command("adv-batches"))).array();
  CHECK_OR(batches.size() == 1, 13);
  const QJsonObject batch = batches[0].toObject();
  CHECK_OR(batch["code"].toInt() == 1215 && batch["numbers"].toObject()["1005"].toInt() == kPassport, 14);
  const QJsonArray entries = batch["entries"].toArray();
  CHECK_OR(entries.size() == 3, 15);
  for (int i = 0; i < 3; ++i) {
    const QJsonArray texts = entries[i].toObject()["texts"].toArray();
    CHECK_OR(texts[0].toString() == kClips[i].title && texts[2].toString() == kClips[i].director, 16);
    CHECK_OR(texts[6].toString() == QString("http://share.example/") + kClips[i].file, 17);
    CHECK_OR(texts[7].toString() == kClips[i].codes, 18);
  }
  CHECK_OR(uploader.NotifyWnd() == plat::HWND() && uploader.TrackedTasks() == 0, 19);
  CHECK_OR(!proxy.VideoShareRunning(), 20);

  publishing::test::UnbindAdverts(proxy);
  SetCoreProxy(nullptr);
  CHECK_OR(rig.OnGui([] { return UnInitAdver(); }) == 1, 21);
  CHECK_OR(uploader.UnInitUploader(), 22);
  return 0;
}

}  // namespace

TEST(MoviePublishXvfb, ChooserAddUploadURLsTypesPublish) {
  if (!morvex::test::XvfbDisplay::ProgramInstalled("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  EXPECT_EQ(morvex::test::RunInNetNamespace([] {
              const int rc = VideoPublisherRoad();
#if defined(__SANITIZE_ADDRESS__)
              // The child ends with _exit, where no leak check runs by itself.
              if (rc == 0 && __lsan_do_recoverable_leak_check() != 0) return 90;
#endif
              return rc;
            }),
            0);
}
