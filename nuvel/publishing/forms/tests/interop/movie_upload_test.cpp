// The video publish editor uploading through the uploader library: four videos to nginx with
// WebDAV, uploads to the block protocol's emulator that never answer and are all cancelled, and
// uploads nginx refuses, final after the uploader's two restarts. Each case runs in a network
// namespace of its own, offscreen, with the platform clock under the test's control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include "hoistway/Hoistway.h"
#include "hoistway/tests/upload_fixture.h"
#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/forms/movie_pub.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/publishing/tests/linked_hoistway.h"
#include "nuvel/publishing/tests/silent_video_host.h"
#include "nuvel/publishing/uploader.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

using namespace hoistway_test;

namespace {

// The linked library, counting cancels and keeping the ids it deleted.
class CountingHoistway : public publishing::test::LinkedHoistway {
 public:
  int CancelTask(int id) override {
    ++cancels;
    return LinkedHoistway::CancelTask(id);
  }
  int DeleteTask(int id) override {
    const int r = LinkedHoistway::DeleteTask(id);
    if (r) deleted.push_back(id);
    return r;
  }
  int cancels = 0;
  std::vector<int> deleted;
};

struct VideoRig {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  int argc = 1;
  char name[8] = "videos";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
  publishing::test::FakePublishHost host;
  CountingHoistway library;
  publishing::TUploader uploader{library};
  publishing::test::QueuedChooser chooser;
  std::unique_ptr<publishing::TVideoHost> video;
  std::unique_ptr<TfrmMoviePub> editor;

  VideoRig() {
    uploader.InitUploader();
    editor = std::make_unique<TfrmMoviePub>(host, *NoVideo(), uploader, chooser);
    editor->AskSaveChanges = [] { return QMessageBox::No; };
    editor->AskCancelUploads = [] { return true; };
  }
  ~VideoRig() {
    editor.reset();
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      uploader.UnInitUploader();
      stopped = true;
    });
    clock.AdvanceUntil([&] { return stopped.load(); }, 100, 600000);
    stop.join();
  }
  publishing::TVideoHost* NoVideo();
  void Add(const std::string& title, const std::filesystem::path& file) {
    editor->edtMovieTitle->setText(QString::fromStdString(title));
    editor->edtMovieFileName->setText(QString::fromStdString(file.string()));
    editor->cbxMovieStatus->setCurrentIndex(0);
    editor->AddClick();
  }
  // The GUI thread's loop while the clock moves: the uploader's notices reach the editor.
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs = 600000) {
    return clock.AdvanceUntil(
        [&] {
          plat::MSG msg;
          while (plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_REMOVE)) plat::DispatchMessage(&msg);
          return done();
        },
        100, limitMs);
  }
  bool Said(const std::string& text) {
    return std::count(host.messages.begin(), host.messages.end(), text) > 0;
  }
};

publishing::TVideoHost* VideoRig::NoVideo() {
  video = std::make_unique<publishing::test::SilentVideoHost>();
  return video.get();
}

int FourVideosToNginx() {
  VideoRig r;
  Nginx nginx;
  CHECK_OR(nginx.Start(r.sandbox.Root()), 2);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i <= 4; ++i) {
    files.push_back(MakeFile(r.sandbox.Path("videos/clip" + std::to_string(i) + ".rm"), 30000 * i));
    r.Add("视频" + std::to_string(i), files.back());
  }
  r.editor->edtCPServURL->setText("http://127.0.0.1/dav/videos/");
  r.editor->UploadMovies();
  CHECK_OR(r.RunUntil([&] { return r.Said("上传文件完成"); }), 3);
  for (int i = 0; i < 4; ++i) {
    CHECK_OR(r.editor->Movies()[static_cast<size_t>(i)]->MovieStatus == publishing::kMovieUploaded, 10 + i);
    const auto stored = nginx.Root() / "dav/videos" / files[static_cast<size_t>(i)].filename();
    CHECK_OR(std::filesystem::exists(stored) &&
                 Sha256OfFile(stored) == Sha256OfFile(files[static_cast<size_t>(i)]),
             20 + i);
  }
  // Each task was let go once it was done.
  CHECK_OR(r.library.deleted.size() == 4 && r.uploader.TrackedTasks() == 0, 30);
  CHECK_OR(!r.editor->grpUpload->isVisibleTo(r.editor.get()) && r.editor->btnUpload->isEnabled(), 31);
  return 0;
}

TEST(MovieUploads, FourVideosToNginx) { EXPECT_EQ(morvex::test::RunInNetNamespace(FourVideosToNginx), 0); }

int CancelAllEndsTheUploads() {
  VideoRig r;
  UploadEmulator emu;
  CHECK_OR(emu.Start(r.sandbox.Root()) && emu.Control("mode silent 0") == "ok", 2);
  for (int i = 1; i <= 4; ++i)
    r.Add("视频" + std::to_string(i),
          MakeFile(r.sandbox.Path("videos/c" + std::to_string(i) + ".rm"), 50000));
  r.editor->edtCPServURL->setText("morvextp://127.0.0.2/videos/");
  r.editor->UploadMovies();
  // Three run (the fourth waits for a slot); none can finish against a server that is silent.
  CHECK_OR(r.RunUntil([&] {
    int taken = 0;
    for (const auto& s : r.editor->transfers) taken += s.tag != 0;
    return taken == 3;
  }),
           3);
  std::vector<int> ids;
  for (auto* m : r.editor->Movies()) ids.push_back(m->FTaskID);
  // CancelTask waits a moment of clock time: another thread moves the clock meanwhile.
  std::atomic<bool> clicked{false};
  std::thread mover([&] { r.clock.AdvanceUntil([&] { return clicked.load(); }, 10, 600000); });
  r.editor->btnCancelUploads->click();
  clicked = true;
  mover.join();
  CHECK_OR(r.library.cancels == 4, 4);
  // Every task is gone from the uploader; none of them is still sending.
  CHECK_OR(r.RunUntil([&] {
    return std::all_of(ids.begin(), ids.end(), [](int id) { return ::CancelTask(id) == 0; });
  }),
           5);
  CHECK_OR(!r.editor->grpUpload->isVisibleTo(r.editor.get()), 6);
  for (auto* m : r.editor->Movies()) CHECK_OR(m->FTaskID == 0 && m->MovieStatus == 0, 7);
  return 0;
}

TEST(MovieUploads, CancelAllEndsTheUploads) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(CancelAllEndsTheUploads), 0);
}

int RefusedUploadsAreFinalAfterThreeFailures() {
  VideoRig r;
  Nginx nginx;
  CHECK_OR(nginx.Start(r.sandbox.Root()), 2);
  r.Add("拒绝", MakeFile(r.sandbox.Path("videos/refused.rm"), 20000));
  r.editor->edtCPServURL->setText("http://127.0.0.1/denied/");
  r.editor->UploadMovies();
  CHECK_OR(r.RunUntil([&] { return r.Said("上传文件完成"); }), 3);
  const auto* m = r.editor->Movies()[0];
  CHECK_OR(m->MovieStatus == 0 && m->FTaskID == 0 && m->FTransferState == publishing::kItemUploadFailed, 4);
  CHECK_OR(r.editor->lsvMovies->topLevelItem(0)->text(1).startsWith("上传失败原因:"), 5);
  // Three requests reached nginx: the first run and the two restarts. nginx logs a request
  // after answering it, so the last line may come a moment after the uploader gave up.
  const auto puts = [&] {
    const std::vector<std::string> requests = nginx.Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const std::string& l) { return l.rfind("PUT /denied/", 0) == 0; });
  };
  CHECK_OR(morvex::test::PollUntil([&] { return puts() >= 3; }) && puts() == 3, 6);
  CHECK_OR(r.library.deleted.size() == 1, 7);
  return 0;
}

TEST(MovieUploads, RefusedUploadsAreFinalAfterThreeFailures) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(RefusedUploadsAreFinalAfterThreeFailures), 0);
}

}  // namespace
