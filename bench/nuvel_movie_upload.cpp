// Three 256 MiB videos uploaded by the video publish editor through the uploader wrapper and
// the uploader library to nginx with WebDAV (the pause after each block off), against
// `curl --parallel --parallel-max 3 -T` of the same files to the same server, offscreen, in a
// network namespace of its own (root, as the tests).
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "hoistway/Task.h"
#include "hoistway/tests/upload_fixture.h"
#include "nuvel/publishing/forms/movie_pub.h"
#include "nuvel/publishing/forms/tests/queued_chooser.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/publishing/tests/linked_hoistway.h"
#include "nuvel/publishing/tests/silent_video_host.h"
#include "nuvel/publishing/uploader.h"
#include "platform/message.h"
#include "testing/command.h"
#include "testing/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kVideos = 3;
constexpr uint64_t kVideoBytes = 256ull << 20;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// "上传文件" on videos not yet uploaded, the GUI thread's messages handled until the editor says
// it is done: seconds, or negative when a video did not arrive.
double UploadAll(TfrmMoviePub& editor, publishing::test::FakePublishHost& host) {
  for (auto* m : editor.Movies()) m->MovieStatus = publishing::kMovieNotUploaded;
  host.messages.clear();
  const auto t0 = Clock::now();
  editor.UploadMovies();
  while (host.messages.empty()) {
    plat::MSG msg;
    bool any = false;
    while (plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_REMOVE)) {
      plat::DispatchMessage(&msg);
      any = true;
    }
    // Blocks until the next message, as the reader's event loop does: polling here would take
    // a processor from the uploads being measured.
    if (!any) plat::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, plat::QS_ALLINPUT);
  }
  const double s = Seconds(t0);
  const auto movies = editor.Movies();
  const bool all = std::all_of(movies.begin(), movies.end(),
                               [](const auto* m) { return m->MovieStatus == publishing::kMovieUploaded; });
  return host.messages.back() == "上传文件完成" && all ? s : -1;
}

int Run() {
  morvex::test::Sandbox sandbox;
  hoistway_test::Nginx nginx;
  if (!nginx.Start(sandbox.Root())) return 2;
  int argc = 1;
  char name[] = "movie_upload";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  publishing::test::FakePublishHost host;
  publishing::test::LinkedHoistway library;
  publishing::TUploader uploader(library);
  publishing::test::QueuedChooser chooser;
  publishing::test::SilentVideoHost video;
  if (!uploader.InitUploader()) return 3;
  hoistway::SetBlockPauseMs(0);
  int rc = 0;
  {
    TfrmMoviePub editor(host, video, uploader, chooser);
    editor.AskSaveChanges = [] { return 0; };
    editor.AskCancelUploads = [] { return true; };
    editor.edtCPServURL->setText("http://127.0.0.1/dav/ours/");
    std::vector<std::string> curl{"curl", "-s",         "--no-progress-meter", "--noproxy",
                                  "*",    "--parallel", "--parallel-max",      "3"};
    for (int i = 0; i < kVideos; ++i) {
      const std::string file = "video" + std::to_string(i + 1) + ".rm";
      const auto path = hoistway_test::MakeFile(sandbox.Path("videos/" + file), kVideoBytes);
      editor.edtMovieTitle->setText(QString::fromStdString(file));
      editor.edtMovieFileName->setText(QString::fromStdString(path.string()));
      editor.AddClick();
      curl.insert(curl.end(),
                  {"-o", "/dev/null", "-T", path.string(), "http://127.0.0.1/dav/theirs/" + file});
    }
    double ours = 1e9, theirs = 1e9;
    auto theirRun = [&] {
      const auto t0 = Clock::now();
      return morvex::test::RunCommand(curl).exitCode == 0 ? Seconds(t0) : -1.0;
    };
    // nginx writes what it takes: its dirty pages are flushed before each run, so neither side
    // pays for the other's, and the two take turns at going first.
    for (int round = 0; round < 5 && rc == 0; ++round) {
      double a = 0, b = 0;
      for (int turn = 0; turn < 2; ++turn) {
        morvex::test::RunCommand({"sync"});
        if ((round + turn) % 2 == 0)
          a = UploadAll(editor, host);
        else
          b = theirRun();
      }
      if (a < 0 || b < 0) {
        std::printf("upload failed\n");
        rc = 4;
        break;
      }
      ours = std::min(ours, a);
      theirs = std::min(theirs, b);
    }
    for (int i = 0; i < kVideos && rc == 0; ++i) {
      const std::string file = "video" + std::to_string(i + 1) + ".rm";
      if (hoistway_test::Sha256OfFile(nginx.Root() / "dav/ours" / file) !=
          hoistway_test::Sha256OfFile(sandbox.Path("videos/" + file))) {
        std::printf("uploaded bytes differ\n");
        rc = 5;
      }
    }
    if (rc == 0) {
      const double mib = kVideos * static_cast<double>(kVideoBytes >> 20);
      std::printf(
          "3 videos of 256 MiB through the video editor: %.2f s (%.0f MiB/s); "
          "curl --parallel-max 3: %.2f s (%.0f MiB/s)\n",
          ours, mib / ours, theirs, mib / theirs);
      std::printf("video uploads vs curl --parallel: %.2f\n", theirs / ours);
    }
  }
  uploader.UnInitUploader();
  return rc;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): before any thread
  const int rc = morvex::test::RunInNetNamespace(Run);
  if (rc != 0) std::printf("benchmark failed (%d)\n", rc);
  return rc == 0 ? 0 : 1;
}
