// The download library against nginx and a scripted server: what reaches the disk, and the
// notices the notify window gets while StartDown blocks another thread.
#include "outside/tollgate/tollgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/gui_thread.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using morvex::test::GuiThread;
using morvex::test::TempFolder;

// One message to the notify window, unpacked: WPARAM is the total, the low 8 bits of LPARAM are
// the event and the bits above them the bytes done.
struct Notice {
  int64_t total;
  int event;
  uint64_t done;
};

// Each test gets its own nginx, scripted server, window thread and channel. Notices arrive on the
// window's thread while the test runs on another, so notices_ is touched only under lock_.
class Tollgate : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = folder_.Root();
    fs::create_directories(d / "www/files");
    fs::create_directories(d / "tmp");
    fs::create_directories(d / "out");
    // With no body bytes the write callback does not run, so the library has to send the started
    // notice by itself.
    std::ofstream(d / "www/files/empty.pdf").close();
    {
      std::ofstream small(d / "www/files/small.pdf", std::ios::binary);
      for (int i = 0; i < 70000; ++i) small.put(char('a' + i % 26));
    }
    {
      std::ofstream big(d / "www/files/big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7);
      // 40 blocks of 1 MiB are 41943040 bytes, more than 2^24 = 16777216, so a byte count cut to
      // 24 bits would show up in the notices.
      for (int i = 0; i < 40; ++i) big << block;
    }
    nginxPort_ = morvex::test::FreeLoopbackPort();
    const std::string s = d.string();
    std::ofstream conf(d / "nginx.conf");
    // Paths quoted: the test folders have a blank in their names.
    const std::string q = "\"" + s;
    // q carries only the opening quote; every path closes it after its own ending.
    conf << "worker_processes 1;\npid " << q << "/nginx.pid\";\nerror_log " << q << "/error.log\";\n"
         << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << q << "/tmp/body\";\n  proxy_temp_path " << q << "/tmp/proxy\";\n"
         << "  fastcgi_temp_path " << q << "/tmp/fastcgi\";\n  uwsgi_temp_path " << q << "/tmp/uwsgi\";\n"
         << "  scgi_temp_path " << q << "/tmp/scgi\";\n"
         << "  server {\n    listen 127.0.0.1:" << nginxPort_ << ";\n    root " << q << "/www\";\n";
    // /hop/N sends on to /hop/N-1, /hop/0 to the small file.
    for (int n = 1; n <= 6; ++n)
      conf << "    location = /hop/" << n << " { return 302 /hop/" << n - 1 << "; }\n";
    conf << "    location = /hop/0 { return 302 /files/small.pdf; }\n  }\n}\n";
    // Closed here so that the whole text is on disk before nginx reads it.
    conf.close();
    const std::string nginx = morvex::test::FindProgram("nginx");
    ASSERT_FALSE(nginx.empty()) << "nginx-light (scripts/debian-packages.txt)";
    // "daemon off" keeps nginx in the foreground, so the started process is the server itself and
    // not a launcher that exits.
    ASSERT_TRUE(nginxProcess_.Start(
        {nginx, "-e", s + "/error.log", "-p", s, "-c", s + "/nginx.conf", "-g", "daemon off; user root;"},
        s + "/nginx.out"));
    scriptPort_ = morvex::test::FreeLoopbackPort();
    ASSERT_TRUE(scriptProcess_.Start(
        {"/usr/bin/python3", morvex::test::SourcePath("outside/tests/scripted_http.py").string(),
         std::to_string(scriptPort_)},
        s + "/script.out"));
    // Without this wait the first download could be refused by a server that is not listening yet.
    ASSERT_TRUE(morvex::test::PollUntil([&] {
      return morvex::test::AcceptsConnections(nginxPort_) && morvex::test::AcceptsConnections(scriptPort_);
    }));
    gui_ = std::make_unique<GuiThread>(
        [this](plat::HWND, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
          if (msg != kHttpNotifyMessage) return std::nullopt;
          std::lock_guard<std::mutex> g(lock_);
          notices_.push_back({int64_t(w), int(l & 0xff), uint64_t(l) >> 8});
          return 0;
        });
    channel_ = gui_->Window();
    // The same window is both the channel's key and the receiver of its notices.
    InitializeDown(channel_, channel_, 0, -1);
  }
  void TearDown() override {
    FreeDowner(channel_);
    // Has to happen here: members are destroyed in reverse order, so lock_ and notices_ would go
    // before gui_ while its handler still uses them.
    gui_.reset();
  }

  std::string Nginx(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginxPort_) + path;
  }
  std::string Script(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(scriptPort_) + path;
  }
  std::string Out(const std::string& name) { return folder_.Path("out/" + name).string(); }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> g(lock_);
    return notices_;
  }
  // StartDown on a download thread, as the reader calls it.
  int32_t Download(const std::string& url, const std::string& target) {
    {
      // Drops the notices of earlier downloads, so Notices() afterwards holds this one's alone.
      std::lock_guard<std::mutex> g(lock_);
      notices_.clear();
    }
    int32_t result = 0;
    // The library takes the target as the reader names files, in GBK.
    const std::string gbk = plat::Utf8ToGbkLossy(target);
    // The result is read only after the join, so it needs no atomic.
    std::thread worker([&] { result = StartDown(channel_, url.c_str(), gbk.c_str()); });
    worker.join();
    return result;
  }

  TempFolder folder_{"tollgate"};
  uint16_t nginxPort_ = 0;
  uint16_t scriptPort_ = 0;
  morvex::test::ChildProcess nginxProcess_;
  morvex::test::ChildProcess scriptProcess_;
  std::unique_ptr<GuiThread> gui_;
  plat::HWND channel_;
  std::mutex lock_;
  std::vector<Notice> notices_;
};

// Started once, then progress only, bytes never going back, the last notice the whole file.
void ExpectOrderedAndComplete(const std::vector<Notice>& n, uint64_t size) {
  // Even an empty file gives two: started, and the closing progress notice.
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n.front().event, kHttpEventStarted);
  for (size_t i = 1; i < n.size(); ++i) {
    EXPECT_EQ(n[i].event, kHttpEventProgress);
    EXPECT_GE(n[i].done, n[i - 1].done);
  }
  EXPECT_EQ(n.back().done, size);
  // The total may be 0 while the size is unknown, as with the chunked body; on success the library
  // sets it to the bytes received before the last notice.
  EXPECT_EQ(uint64_t(n.back().total), size);
}

TEST_F(Tollgate, NginxFilesArriveWithOrderedNotices) {
  struct Case {
    const char* what;
    std::string url;
    uint64_t size;
  };
  // /hop/2 goes to /hop/1, /hop/0 and then the file: three redirects, within the library's limit
  // of five.
  const Case cases[] = {
      {"empty file", Nginx("/files/empty.pdf"), 0},
      {"small file", Nginx("/files/small.pdf"), 70000},
      {"40 MiB, bytes past 24 bits", Nginx("/files/big.bin"), 40ull << 20},
      {"three redirects", Nginx("/hop/2"), 70000},
      {"chunked, size unknown until the end", Script("/chunked"), 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = Out("page.pdf");
    ASSERT_GT(Download(c.url, target), 0);
    EXPECT_EQ(fs::file_size(target), c.size);
    EXPECT_FALSE(fs::exists(target + ".part"));
    ExpectOrderedAndComplete(Notices(), c.size);
    fs::remove(target);
  }
  // The comma makes the download finish before its copy is read, and this compares the contents,
  // where the loop above checks sizes.
  EXPECT_EQ(morvex::test::ReadWholeFile(folder_.Path("www/files/small.pdf")),
            (Download(Nginx("/hop/2"), Out("a.pdf")), morvex::test::ReadWholeFile(Out("a.pdf"))));
}

TEST_F(Tollgate, NginxFailuresLeaveNoFile) {
  // /hop/6 needs seven redirects and the library follows five, so /hop/4 would be the last to
  // succeed. The file and ftp addresses fail because only http and https are allowed.
  const std::string cases[] = {
      Nginx("/files/missing.pdf"),  // 404
      Nginx("/hop/6"),              // seven hops
      Script("/short"),             // body shorter than announced
      "file:///etc/hostname",
      "ftp://127.0.0.1/x",
      "http://127.0.0.1:1/refused",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    const std::string target = Out("page.pdf");
    // Even an older copy under the name goes: the reader would take it as this download.
    morvex::test::WriteWholeFile(target, "stale");
    EXPECT_EQ(Download(url, target), 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
  }
  // This handle was not given to InitializeDown, so StartDown finds no channel and returns before
  // it opens a file.
  EXPECT_EQ(
      StartDown(plat::HWND(12345), Nginx("/files/small.pdf").c_str(), plat::Utf8ToGbkLossy(Out("x")).c_str()),
      0);
}

TEST_F(Tollgate, AbortEndsAStalledTransfer) {
  const std::string target = Out("stalled.pdf"), gbk = plat::Utf8ToGbkLossy(target);
  std::atomic<int32_t> result{-1};
  std::thread worker([&] { result = StartDown(channel_, Script("/stall").c_str(), gbk.c_str()); });
  // StartDown clears the abort flag when it begins, so an abort sent earlier could be lost. A
  // first notice proves that the transfer is past that point.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return !Notices().empty(); }));
  EXPECT_GT(AbortDown(channel_), 0);
  worker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target + ".part"));
  EXPECT_EQ(AbortDown(plat::HWND(12345)), 0);
  // The channel serves the next download.
  EXPECT_GT(Download(Nginx("/files/small.pdf"), target), 0);
}

TEST_F(Tollgate, NoNoticesAfterUnregistering) {
  // Clears the window of the channels that exist now but keeps the channels, so the download below
  // still succeeds, only silently.
  UnRegisiterAllHttpNotifyWnd();
  EXPECT_GT(Download(Nginx("/files/small.pdf"), Out("quiet.pdf")), 0);
  EXPECT_TRUE(Notices().empty());
  // A channel set up afterwards has its window again.
  FreeDowner(channel_);
  // Registers a fresh channel under the same key, which brings the window back.
  InitializeDown(channel_, channel_, 0, -1);
  EXPECT_GT(Download(Nginx("/files/small.pdf"), Out("heard.pdf")), 0);
  ExpectOrderedAndComplete(Notices(), 70000);
}

}  // namespace
