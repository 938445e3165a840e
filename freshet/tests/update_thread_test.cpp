#include <atomic>

#include "freshet/MainForm.h"
#include "freshet/UpdateThread.h"
#include "freshet/tests/freshet_test_util.h"
#include "platform/codepage.h"
#include "platform/thread.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"

namespace freshet::test {
namespace {

// The update thread on the virtual clock, against a program folder with the stand-in reader.
class UpdateThreadTest : public FreshetSandbox {
 protected:
  void SetUp() override {
    FreshetSandbox::SetUp();
    context_ = std::make_shared<TUpdateContext>();
    context_->programDir = ProgramDir();
    context_->paperEventDead = plat::CreateEvent(nullptr, FALSE, FALSE, kPaperEventName);
    context_->stopEvent = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    context_->quit = [this] { quit_ = true; };
    thread_ = TMyThread(context_).Start();
  }
  void TearDown() override {
    TMyThread::Stop(context_, thread_, 5000);
    FreshetSandbox::TearDown();
  }

  // The reader's side of the hand-over.
  void HandOver() const {
    plat::HANDLE event = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName);
    ASSERT_TRUE(event);
    plat::SetEvent(event);
  }
  // Waits until the thread sits in a pause that ends at `tick`, then moves the clock there.
  void PauseEndsAt(uint64_t tick) {
    uint64_t next = 0;
    ASSERT_TRUE(Eventually([&] { return plat::VirtualClock::NextDeadline(&next) && next == tick; }))
        << "next deadline " << next - start_ << " ms after the hand-over, expected " << tick - start_;
  }
  void AdvanceTo(uint64_t tick) { clock_.Advance(tick - clock_.Now()); }
  // The hand-over with the reader already gone: one look after 2500 ms, then the 3000 ms pause.
  void HandOverToTheCopyPause() {
    HandOver();
    PauseEndsAt(start_ + 2500);
    AdvanceTo(start_ + 2500);
    PauseEndsAt(start_ + 5500);
  }

  morvex::test::VirtualClockGuard clock_;
  uint64_t start_ = clock_.Now();
  std::shared_ptr<TUpdateContext> context_;
  plat::HANDLE thread_;
  std::atomic<bool> quit_{false};
};

TEST_F(UpdateThreadTest, EndsAStubbornReaderAppliesTheUpdateAndStartsItAgain) {
  InstallReader("1");
  const uint32_t reader = StartReaderByHand();
  ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  // The same reader program in another install, running too: not the one to end.
  const fs::path other = box_.Path("other");
  fs::create_directories(other);
  fs::copy_file(FRESHET_STAND_IN_READER, other / "Nuvel");
  const uint32_t otherReader = plat::CreateProcess(Gbk(other / "Nuvel"), "Nuvel", Gbk(other));
  ASSERT_NE(otherReader, 0u);
  ASSERT_TRUE(Eventually([&] { return fs::exists(other / "starts.log"); }));
  Write("bin/updFileTmp/Nuvel.ini", "new settings");
  Write("bin/version.txt", "0\n");
  Write("bin/updFileTmp/version.txt", "2\n");
  MakeZip("bin/updFileTmp/skin.zip", {{"skin/a.png", "new a"}});
  WriteList({Line("version.txt"), Line("skin.zip"), Line("Nuvel.ini")});

  HandOver();
  PauseEndsAt(start_ + 2500);
  AdvanceTo(start_ + 2500);
  // Five looks 500 ms apart find it running; after the fifth wait it is ended.
  for (uint64_t t = 3000; t <= 5000; t += 500) {
    PauseEndsAt(start_ + t);
    EXPECT_TRUE(plat::IsProcessRunning(reader)) << t;
    AdvanceTo(start_ + t);
  }
  PauseEndsAt(start_ + 8000);
  EXPECT_TRUE(Eventually([&] { return !plat::IsProcessRunning(reader); }));
  EXPECT_EQ(Read("bin/version.txt"), "0\n") << "nothing is copied before the 3000 ms pause ends";

  AdvanceTo(start_ + 8000);
  PauseEndsAt(start_ + 8500);
  EXPECT_EQ(Read("bin/Nuvel.ini"), "new settings");
  EXPECT_EQ(Read("bin/skin/a.png"), "new a");
  EXPECT_FALSE(Exists("bin/updFileTmp"));
  EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
  ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 2; }));
  EXPECT_EQ(ReaderStarts()[1].substr(ReaderStarts()[1].find(' ') + 1), "2") << "started with the new files";
  EXPECT_FALSE(quit_);

  AdvanceTo(start_ + 8500);
  EXPECT_EQ(plat::WaitForSingleObject(thread_, 20000), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(quit_);
  EXPECT_TRUE(plat::IsProcessRunning(otherReader)) << "another install's reader is left alone";
  plat::TerminateProcess(otherReader, 0);
}

TEST_F(UpdateThreadTest, FailedUpdateIsNotReportedAppliedAndTheReaderStartsAsItWas) {
  InstallReader("1");
  Write("bin/updFileTmp/version.txt", "2\n");
  Write("bin/updFileTmp/skin.zip", "<html>not an archive</html>");
  WriteList({Line("version.txt"), Line("skin.zip")});
  HandOverToTheCopyPause();
  AdvanceTo(start_ + 5500);
  PauseEndsAt(start_ + 6000);
  ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  EXPECT_EQ(ReaderStarts()[0].substr(ReaderStarts()[0].find(' ') + 1), "1") << "started as it was";
  EXPECT_TRUE(Exists("bin/exchangeUpd.txt"));
  EXPECT_TRUE(Exists("bin/updFileTmp/version.txt"));
  EXPECT_NE(Log().find("Update: not applied"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Update: applied"), std::string::npos) << Log();
}

TEST_F(UpdateThreadTest, ReaderThatEndedGoesStraightToTheUpdate) {
  InstallReader("1");
  Write("bin/updFileTmp/Beaconry.dll", "new");
  WriteList({Line("Beaconry.dll")});
  HandOverToTheCopyPause();
  AdvanceTo(start_ + 5500);
  PauseEndsAt(start_ + 6000);
  EXPECT_EQ(Read("bin/Beaconry.dll"), "new");
  EXPECT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
}

// A list far too large to be one.
TEST_F(UpdateThreadTest, UnreadableListStillStartsTheReaderAndQuits) {
  InstallReader("1");
  Write("bin/exchangeUpd.txt", std::string((1 << 20) + 1, 'x'));
  HandOverToTheCopyPause();
  AdvanceTo(start_ + 5500);
  PauseEndsAt(start_ + 6000);
  EXPECT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  AdvanceTo(start_ + 6000);
  EXPECT_EQ(plat::WaitForSingleObject(thread_, 20000), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(quit_);
  EXPECT_NE(Log().find("cannot be read"), std::string::npos) << Log();
}

// Handed an update that another applier applied already (no list is left): the reader that one
// started is neither waited for nor ended, and no second one is started; without a reader, one
// is started. Either way the thread quits 500 ms after the settling pause.
class UpdateAppliedAlreadyTest : public UpdateThreadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateAppliedAlreadyTest, LeavesTheReaderAlone) {
  const bool running = GetParam();
  InstallReader("1");
  const uint32_t reader = running ? StartReaderByHand() : 0;
  if (running) ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  HandOver();
  PauseEndsAt(start_ + 2500);
  AdvanceTo(start_ + 2500);
  PauseEndsAt(start_ + 3000);
  ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  AdvanceTo(start_ + 3000);
  EXPECT_EQ(plat::WaitForSingleObject(thread_, 20000), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(quit_);
  if (running) EXPECT_TRUE(plat::IsProcessRunning(reader));
  EXPECT_EQ(ReaderStarts().size(), 1u);
  EXPECT_EQ(Log().find("the reader did not end"), std::string::npos) << Log();
  EXPECT_NE(Log().find("a running reader is left alone"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Reader, UpdateAppliedAlreadyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Running" : "NotRunning");
                         });

TEST_F(UpdateThreadTest, ReaderStartedByHandMeanwhileKeepsRunning) {
  InstallReader("1");
  WriteList({});
  HandOverToTheCopyPause();
  // The user starts the reader while the applier waits.
  const uint32_t reader = StartReaderByHand();
  ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  AdvanceTo(start_ + 5500);
  PauseEndsAt(start_ + 6000);
  EXPECT_TRUE(plat::IsProcessRunning(reader));
  EXPECT_EQ(ReaderStarts().size(), 1u);
}

TEST_F(UpdateThreadTest, StopEndsTheWaitingThread) {
  EXPECT_TRUE(TMyThread::Stop(context_, thread_, 1000));
  EXPECT_FALSE(quit_);
}

// The whole program on the virtual clock: without its settings file it ends at the first tick,
// one second after start, with the message on standard error (there is no display here).
TEST(MainForm, MissingSettingsEndsTheProgramAfterOneSecond) {
  morvex::test::Sandbox box;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  morvex::test::VirtualClockGuard clock;
  const uint64_t start = clock.Now();
  ::testing::internal::CaptureStderr();
  plat::HANDLE program = plat::CreateThread([]() -> plat::DWORD { return RunFreshet(); });
  uint64_t next = 0;
  ASSERT_TRUE(Eventually([&] { return plat::VirtualClock::NextDeadline(&next) && next == start + 1000; }));
  clock.Advance(999);
  EXPECT_EQ(plat::WaitForSingleObject(program, 0), plat::WAIT_TIMEOUT);
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return plat::WaitForSingleObject(program, 0) == plat::WAIT_OBJECT_0; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  plat::DWORD code = 0;
  plat::GetExitCodeThread(program, &code);
  EXPECT_EQ(code, 1u);
  EXPECT_NE(err.find(kConfigErrorText), std::string::npos) << err;
  EXPECT_NE(box.ReadFile("bin/Freshet.log").find(plat::Utf8ToGbkLossy(kConfigErrorText)), std::string::npos);
}

}  // namespace
}  // namespace freshet::test
