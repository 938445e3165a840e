// Video publishing's share calls through the core proxy, against a scriptable video share
// library in the program folder: answers with their codes, taken out once; silence; a failed
// connection; answers held back and then given.
#include "nuvel/reader/video_publish_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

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

// Runs the host against a loaded share library and a window on its own thread. A test starts the
// service with InitVideoShare, tells the library through Script how to answer, and hands in names
// with AddVideoShare. Each notice comes back as a window message whose code is kept in notices_
// under lock_; the test polls that list and then fetches the answers from the host. Script needs a
// successful InitVideoShare first, because it reaches only a library that is already loaded.
class VideoPublishShare : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.BindFunctions(FakeCore::Functions());
    SetCoreProxy(&core_);
    gui_ = std::make_unique<morvex::test::GuiThread>(
        [this](plat::HWND, plat::UINT msg, plat::WPARAM w, plat::LPARAM) -> std::optional<plat::LRESULT> {
          if (msg != publishing::VideoShareNotifyMessage) return std::nullopt;
          std::lock_guard<std::mutex> g(lock_);
          notices_.push_back(static_cast<int>(w));
          return 0;
        });
    std::filesystem::create_directories(sandbox_.ProgramDir() / "Video");
    sandbox_.InstallProgramFile(FAKE_VIDEO_SHARE, "Video/libSnClient.so");
  }
  // Must also pass when a test has ended the share itself, as the second one does. It runs before
  // the members are destroyed, and notices_ and lock_ go before gui_, whose handler uses them.
  void TearDown() override {
    host_.TerminateVideoShare();
    SetCoreProxy(nullptr);
  }
  // The library TCoreProxy loaded, scripted through its own handle.
  void Script(const char* line) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the script
    // reaches the copy the proxy uses and not a fresh one. The dlclose below gives back just the
    // reference taken here.
    void* handle = ::dlopen((sandbox_.ProgramDir() / "Video/libSnClient.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto script = reinterpret_cast<void (*)(const char*)>(::dlsym(handle, "Script"));
    ASSERT_NE(script, nullptr);
    script(line);
    ::dlclose(handle);
  }
  std::vector<int> Notices() {
    std::lock_guard<std::mutex> g(lock_);
    // A copy, so the caller can compare it after the lock is released.
    return notices_;
  }

  morvex::test::Sandbox sandbox_;
  FakeCore fake_;
  TCoreProxy core_;
  TCoreProxyVideoHost host_{core_};
  std::unique_ptr<morvex::test::GuiThread> gui_;
  std::mutex lock_;
  std::vector<int> notices_;
};

TEST_F(VideoPublishShare, AnswersAreTakenOutOnceWithTheirCodes) {
  EXPECT_EQ(host_.InitVideoShare("videos.example", 9999, gui_->Window()), 7);
  ASSERT_EQ(host_.InitVideoShare("videos.example", 8080, gui_->Window()), 0);
  Script("reset");
  Script("url a.rm http://share/a 3");
  Script("url t.rm - 10000");
  Script("url s.rm - 10001");
  Script("url c.rm - 10002");
  for (const char* name : {"a.rm", "quiet.rm", "t.rm", "s.rm", "c.rm"})
    EXPECT_EQ(host_.AddVideoShare(name), 0);
  // Five names go in but only four have a scripted answer, so quiet.rm was accepted with 0 and
  // still brings no notice.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return Notices().size() == 4; }));
  const auto answers = host_.TakeShareAnswers();
  ASSERT_EQ(answers.size(), 4u);  // the silent name has none
  EXPECT_EQ(answers[0].name, "a.rm");
  EXPECT_EQ(answers[0].url, "http://share/a");
  EXPECT_EQ(answers[0].code, 3);
  EXPECT_EQ(answers[1].code, 10000);
  EXPECT_EQ(answers[2].code, 10001);
  EXPECT_EQ(answers[3].code, 10002);
  // Handled once: the next announcement finds none of them again.
  EXPECT_TRUE(host_.TakeShareAnswers().empty());
}

TEST_F(VideoPublishShare, AFailedConnectionAndAnswersHeldBack) {
  ASSERT_EQ(host_.InitVideoShare("videos.example", 8080, gui_->Window()), 0);
  Script("reset");
  Script("fail 10002");
  EXPECT_EQ(host_.AddVideoShare("a.rm"), 0);
  // The failure's code arrives in the notice itself, and no answer is stored for the name.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return Notices() == std::vector<int>{10002}; }));
  EXPECT_TRUE(host_.TakeShareAnswers().empty());

  Script("url a.rm http://share/a 0");
  Script("url b.rm http://share/b 0");
  Script("hold");
  EXPECT_EQ(host_.AddVideoShare("a.rm"), 0);
  EXPECT_EQ(host_.AddVideoShare("b.rm"), 0);
  EXPECT_TRUE(host_.TakeShareAnswers().empty());
  Script("release");
  // Three, because notices_ is not cleared: the earlier failure's 10002 and one for each released
  // answer.
  ASSERT_TRUE(morvex::test::PollUntil([&] { return Notices().size() == 3; }));
  const auto answers = host_.TakeShareAnswers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].url, "http://share/b");
  host_.TerminateVideoShare();
  EXPECT_EQ(host_.AddVideoShare("a.rm"), 1);
}

}  // namespace
