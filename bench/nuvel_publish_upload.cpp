// Uploading a publish of 200 one-MiB pages to nginx with WebDAV (the uploader's pause after
// each block off) against `curl --parallel --parallel-max 3 -T` of the same files, in a network
// namespace of its own (root, as the tests).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hoistway/CommTask.h"
#include "hoistway/Hoistway.h"
#include "hoistway/Task.h"
#include "hoistway/tests/upload_fixture.h"
#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPages = 200;
constexpr int kRounds = 9;

class LibraryHost : public publishing::test::FakePublishHost {
 public:
  int AddUploadTask(const std::string& local, const std::string& url, const std::string& user,
                    const std::string& password) override {
    return ::AddUploadTask(local.c_str(), url.c_str(), user.c_str(), password.c_str());
  }
};

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds until every page's task ended done; negative when one failed.
double UploadAll(hoistway_test::NotifyWindow& window, publishing::TContentPublish& publish) {
  const auto t0 = Clock::now();
  for (auto& item : publish.FItems) item->FState = publishing::kItemIdle, item->FTaskID = 0;
  if (publish.UploadAll() != publishing::TContentPublish::UploadStart::Started) return -1;
  for (auto& item : publish.FItems) {
    for (;;) {
      const int state = window.LastState(item->FTaskID);
      if (state == hoistway::kTaskDone) break;
      if (state == hoistway::kTaskFailed) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  return Seconds(t0);
}

int Run() {
  morvex::test::Sandbox sandbox;
  hoistway_test::Nginx nginx;
  if (!nginx.Start(sandbox.Root())) return 2;
  LibraryHost host;
  publishing::TContentPublish publish(host);
  publish.FTemplate.LocalDir = sandbox.Path("pages").string();
  publish.FTemplate.PdfAddr = "http://127.0.0.1/dav/ours";
  publish.FURLDir = "20240101";
  std::vector<std::string> curl{"curl", "-s", "--noproxy", "*", "--parallel", "--parallel-max", "3"};
  for (int i = 0; i < kPages; ++i) {
    const std::string name = std::to_string(1000 + i) + ".pdf";
    hoistway_test::MakeFile(sandbox.Path("pages/" + name), 1 << 20);
    auto item = std::make_unique<publishing::TPublishItem>();
    item->FFileName = name;
    publish.FItems.push_back(std::move(item));
    curl.insert(curl.end(), {"-o", "/dev/null", "-T", sandbox.Path("pages/" + name).string(),
                             "http://127.0.0.1/dav/theirs/" + name});
  }
  publish.Renumber();
  hoistway_test::NotifyWindow window;
  hoistway::SetBlockPauseMs(0);
  InitUploader(window.Window());
  double ours = 1e9, theirs = 1e9;
  std::vector<double> ratios;
  // nginx's dirty pages are flushed before each run, so neither side pays for the other's
  // writes, and the two take turns at going first. The result is the median of the rounds'
  // ratios: one run that met the disk's writeback, or missed it, does not decide it.
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    for (int turn = 0; turn < 2; ++turn) {
      morvex::test::RunCommand({"sync"});
      if ((round + turn) % 2 == 0) {
        a = UploadAll(window, publish);
        // The reader's uploader wrapper deletes each task once it is final; so does this one.
        for (auto& item : publish.FItems) DeleteTask(static_cast<int>(item->FTaskID));
      } else {
        const auto t0 = Clock::now();
        b = morvex::test::RunCommand(curl).exitCode == 0 ? Seconds(t0) : -1.0;
      }
    }
    if (a < 0 || b < 0) {
      UnInitUploader();
      std::printf("upload failed\n");
      return 3;
    }
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
    ratios.push_back(b / a);
  }
  UnInitUploader();
  const auto last = std::to_string(1000 + kPages - 1) + ".pdf";
  if (hoistway_test::Sha256OfFile(nginx.Root() / "dav/ours/20240101" / last) !=
      hoistway_test::Sha256OfFile(sandbox.Path("pages/" + last))) {
    std::printf("uploaded bytes differ\n");
    return 4;
  }
  std::printf(
      "UploadAll of %d pages of 1 MiB, best: %.2f s (%.0f MiB/s); curl --parallel-max 3, best: %.2f s (%.0f "
      "MiB/s)\n",
      kPages, ours, kPages / ours, theirs, kPages / theirs);
  std::printf("UploadAll vs curl --parallel: %.2f (median of %d rounds' ratios; of the best times %.2f)\n",
              morvex::test::Median(ratios), kRounds, theirs / ours);
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rc = morvex::test::RunInNetNamespace(Run);
  if (rc != 0) std::printf("benchmark failed (%d)\n", rc);
  return rc == 0 ? 0 : 1;
}
