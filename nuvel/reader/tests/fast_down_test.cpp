// The download control: notices of the download library become progress events on the GUI
// thread, and a real transfer from a local HTTP server while a worker thread blocks in it.
#include "nuvel/reader/fast_down.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nuvel/reader/tests/gbk_path.h"
#include "outside/tollgate/tollgate.h"
#include "testing/command.h"
#include "testing/gui_thread.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace {

using morvex::test::GuiThread;

struct Progress {
  int percent;
  int64_t done;
  int64_t total;
  bool operator==(const Progress&) const = default;
};

class FastDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = gui_.Call([this] {
      auto c = std::make_unique<TFastDown>(true);
      c->InitDownloader();
      c->SetOnProgress([this](int percent, int64_t done, int64_t total) {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back({percent, done, total});
      });
      return c;
    });
  }
  void TearDown() override {
    gui_.Run([this] { control_.reset(); });
  }
  std::vector<Progress> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }

  GuiThread gui_;
  std::unique_ptr<TFastDown> control_;
  std::mutex lock_;
  std::vector<Progress> events_;
};

TEST_F(FastDownTest, OnlyProgressOfAKnownSizeRaisesTheEvent) {
  const plat::HWND h = control_->Handle();
  const uint64_t big = 40ull << 20;  // past the 24 bits a notice's packed size holds
  plat::SendMessage(h, kHttpNotifyMessage, 1000, (500 << 8) | kHttpEventStarted);
  plat::SendMessage(h, kHttpNotifyMessage, 0, (500 << 8) | kHttpEventProgress);
  plat::SendMessage(h, kHttpNotifyMessage, 1000, (250 << 8) | kHttpEventProgress);
  plat::SendMessage(h, kHttpNotifyMessage, big, plat::LPARAM((big / 2) << 8) | kHttpEventProgress);
  plat::SendMessage(h, kHttpNotifyMessage, big, plat::LPARAM(big << 8) | kHttpEventProgress);
  plat::SendMessage(h, kHttpNotifyMessage, 1000, (1000 << 8) | 9);
  EXPECT_EQ(Events(),
            (std::vector<Progress>{
                {25, 250, 1000}, {50, int64_t(big / 2), int64_t(big)}, {100, int64_t(big), int64_t(big)}}));
}

TEST_F(FastDownTest, PythonServerTransferOnAWorkerThread) {
  morvex::test::TempFolder folder("fastdown");
  std::string body(3 << 20, 'p');
  folder.WriteFile("www/page.pdf", body);
  const uint16_t port = morvex::test::FreeLoopbackPort();
  morvex::test::ChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            folder.Path("www").string(), std::to_string(port)},
                           folder.Path("server.log").string()));
  ASSERT_TRUE(morvex::test::PollUntil([&] { return morvex::test::AcceptsConnections(port); }));
  control_->SetDownloadURL("http://127.0.0.1:" + std::to_string(port) + "/page.pdf");
  control_->SetTargetFile(GbkPath(folder.Path("out.pdf")));
  bool ok = false;
  std::thread worker([&] { ok = control_->StartDownload(); });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(morvex::test::ReadWholeFile(folder.Path("out.pdf")), body);
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Progress{100, int64_t(body.size()), int64_t(body.size())}));

  control_->SetDownloadURL("http://127.0.0.1:" + std::to_string(port) + "/missing.pdf");
  std::thread failing([&] { ok = control_->StartDownload(); });
  failing.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(std::filesystem::exists(folder.Path("out.pdf")));
}

}  // namespace
