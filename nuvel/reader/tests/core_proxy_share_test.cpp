// The bridge's calls outside the paper functions: the video share library (a fake of it in
// the program folder), the account and video-link calls whose entry points may be missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/tests/fake_core.h"
#include "testing/gui_thread.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

using morvex::test::GuiThread;

// Each test gets its own program folder, bridge and a window that records the notices sent to it.
// fake_ is declared before core_, so the record of calls outlives the bridge that writes to it.
// core_ is also set as the global bridge, because VideoShareCallback is static and depends on that
// pointer.
class VideoShare : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.BindFunctions(FakeCore::Functions());
    SetCoreProxy(&core_);
    // The notice carries the outcome in its WPARAM: 0 for a stored result, otherwise the failure
    // code, such as 42 for "fail:42". Other messages return nullopt, so the handler does not claim
    // them.
    gui_ = std::make_unique<GuiThread>(
        [this](plat::HWND, plat::UINT msg, plat::WPARAM w, plat::LPARAM) -> std::optional<plat::LRESULT> {
          if (msg != WM_VIDEO_SHARE_NOTICE) return std::nullopt;
          std::lock_guard<std::mutex> g(lock_);
          notices_.push_back(static_cast<int>(w));
          return 0;
        });
  }
  void TearDown() override {
    // This also runs after tests that never started the share or have already ended it, so
    // terminating must tolerate both. The global pointer is cleared before core_ is destroyed and
    // would otherwise dangle.
    core_.TerminateVideoShare();
    SetCoreProxy(nullptr);
  }
  // Every variant goes in under the one name the bridge loads, so a second call within a test
  // swaps the library for the next InitVideoShare.
  void Install(const char* library) {
    std::filesystem::create_directories(sandbox_.ProgramDir() / "Video");
    sandbox_.InstallProgramFile(library, "Video/libSnClient.so");
  }
  // Compares whole entries, so the line must match the logged text exactly, including any line
  // end.
  bool Logged(const std::string& line) {
    return std::count(fake_.calls.begin(), fake_.calls.end(), "log " + line) > 0;
  }
  // Returns a copy made under the lock, since the window's handler may append while the test is
  // polling.
  std::vector<int> Notices() {
    std::lock_guard<std::mutex> g(lock_);
    return notices_;
  }

  morvex::test::Sandbox sandbox_;
  FakeCore fake_;
  TCoreProxy core_;
  std::unique_ptr<GuiThread> gui_;
  std::mutex lock_;
  std::vector<int> notices_;
};

TEST_F(VideoShare, LibraryMissingOrIncompleteOrRefusing) {
  EXPECT_EQ(core_.InitVideoShare("share.example", 8000, gui_->Window()), 1);
  EXPECT_TRUE(Logged("文件SnClient.dll不存在！"));
  // The file now exists, so the existence check passes and loading itself has to fail, with its
  // own log line.
  sandbox_.WriteFile("bin/Video/libSnClient.so", "not a library");
  EXPECT_EQ(core_.InitVideoShare("share.example", 8000, gui_->Window()), 1);
  // Only the start of the entry is compared; the rest of the message is left open.
  EXPECT_TRUE(std::any_of(fake_.calls.begin(), fake_.calls.end(),
                          [](const std::string& c) { return c.rfind("log Load Lib ", 0) == 0; }));
  Install(FAKE_SNCLIENT_NO_ADD);
  EXPECT_EQ(core_.InitVideoShare("share.example", 8000, gui_->Window()), 1);
  EXPECT_FALSE(core_.VideoShareRunning());
  Install(FAKE_SNCLIENT);
  // A library that loads but refuses the start has its own result passed on, here 7, unlike the
  // bridge's 1 for a missing or unusable one. The share must still not count as running, so the
  // add that follows answers 1.
  EXPECT_EQ(core_.InitVideoShare("share.example", 9999, gui_->Window()), 7);
  EXPECT_FALSE(core_.VideoShareRunning());
  EXPECT_EQ(core_.AddVideoShare("clip"), 1);
}

TEST_F(VideoShare, ResultsQueuedAndAnnounced) {
  Install(FAKE_SNCLIENT);
  ASSERT_EQ(core_.InitVideoShare("share.example", 8000, gui_->Window()), 0);
  // A second start changes nothing, the first window stays the one told.
  EXPECT_EQ(core_.InitVideoShare("share.example", 8000, plat::HWND(12345)), 0);
  // Longer than the 511 characters the bridge keeps of a name, so list[1] shows the cut.
  const std::string longName(600, 'n');
  EXPECT_EQ(core_.AddVideoShare("clip"), 0);
  EXPECT_EQ(core_.AddVideoShare(longName), 0);
  EXPECT_EQ(core_.AddVideoShare("fail:42"), 0);
  // Adding returns before the outcome is known, even for "fail:42", which is accepted with 0. The
  // test therefore waits for three notices before it looks at the list.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return Notices().size() == 3; }));
  EXPECT_EQ(Notices(), (std::vector<int>{0, 0, 42}));
  // The list is copied between lock and unlock, so the checks below need no lock.
  core_.LockShareList(true);
  const std::vector<TShareURLRec> list = core_.ShareURLList();
  core_.LockShareList(false);
  ASSERT_EQ(list.size(), 2u);  // the failure queued nothing
  EXPECT_EQ(list[0].name, "clip");
  EXPECT_EQ(list[0].url, "http://share.example/clip");
  EXPECT_EQ(list[0].code, 3);
  EXPECT_EQ(list[1].name, std::string(511, 'n'));
  EXPECT_EQ(list[1].url.size(), 511u - 2);  // cut, then trimmed of its two leading blanks
  EXPECT_EQ(core_.TerminateVideoShare(), 1);
  EXPECT_FALSE(core_.VideoShareRunning());
  EXPECT_EQ(core_.AddVideoShare("clip"), 1);
  // Without a bridge the callback does nothing.
  SetCoreProxy(nullptr);
  EXPECT_EQ(TCoreProxy::VideoShareCallback("x", 1, "u", 1, 0), 0);
}

// Entry points the bridge does not need to be ready: missing ones answer -1 and say so.
TEST(CoreProxyEntries, MissingAccountAndVideoLinkCallsAreLogged) {
  // The bound functions record into this object, so it has to exist before the first call on the
  // bridge.
  FakeCore fake;
  TCoreProxy core;
  core.BindFunctions(FakeCore::Functions());
  std::string text;
  uint8_t state = 0;
  // The calls run while this table is built, so all their log entries exist before the loop counts
  // them.
  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"UserCheckExistent", core.UserCheckExistent("a")},
      {"QueryUserInfo", core.QueryUserInfo(nullptr, "", 0)},
      {"ResetUserPassword", core.ResetUserPassword("a", "q", "x", &text)},
      {"QueryFriendBasicInfoByIndex", core.QueryFriendBasicInfoByIndex(0, &text, &state, &text)},
      {"ModifyUserPresent", core.ModifyUserPresent(1, "away")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(),
                         std::string("log core library lacks ") + c.name + "\n"),
              1);
  }
  // No advertising functions were bound, so these two calls find nothing to call.
  // BeginWriteMovieURL gives no result to check, which leaves the log entry as its only trace.
  EXPECT_EQ(core.QueryMovieTypeCount(""), -1);
  core.BeginWriteMovieURL();
  EXPECT_EQ(
      std::count(fake.calls.begin(), fake.calls.end(), "log advertising library lacks QueryMovieTypeCount"),
      1);
  EXPECT_EQ(
      std::count(fake.calls.begin(), fake.calls.end(), "log advertising library lacks BeginWriteMovieURL"),
      1);
}

// The video links pass the library's results on: -2 is its time-out; texts come back trimmed
// and never read past the buffers the library fills.
TEST(CoreProxyEntries, VideoLinksPassResultsOn) {
  TCoreProxy core;
  TAdverFunctions f;
  // Static because the lambdas below capture nothing and could not use ordinary locals.
  static int count = -2;
  static int number = 0;
  f.QueryMovieTypeCount = [](const char*) { return count; };
  f.QueryMovieType = [](int index, char* id, char* name) {
    // Index 7 gives " 007 ", which must come back as "007".
    std::snprintf(id, 256, " %03d ", index);
    // Fills the buffer up to its last byte, which holds the NUL, so the longest possible name must
    // arrive whole.
    std::memset(name, 'm', 255);
    name[255] = 0;
    return 1;
  };
  f.AddMovieURLToBuf = [](const char*, const char*, int n, const char*, const char*, const char*, const char*,
                          const char*, const char*, const char*) { number = n; };
  core.BindAdverFunctions(f);
  EXPECT_EQ(core.QueryMovieTypeCount(""), -2);
  count = 5;
  EXPECT_EQ(core.QueryMovieTypeCount(""), 5);
  std::string code, name;
  EXPECT_EQ(core.QueryMovieType(7, &code, &name), 1);
  EXPECT_EQ(code, "007");
  EXPECT_EQ(name, std::string(255, 'm'));
  // The library takes the third text as a number, so "12" must arrive as the integer 12; the other
  // nine stay texts.
  const std::string texts[10] = {"a", "b", "12", "c", "d", "e", "f", "g", "h", "i"};
  core.AddMovieURLToBuf(texts);
  EXPECT_EQ(number, 12);
}

}  // namespace
