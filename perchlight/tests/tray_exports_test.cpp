// The tray module as the loader drives it: through its exports, with a recording engine, its
// window reached by WM_COPYDATA from another thread as another process would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "hawser/engine_records.h"
#include "perchlight/engine_link.h"
#include "perchlight/progress_model.h"
#include "perchlight/registry_key.h"
#include "perchlight/share_requests.h"
#include "perchlight/tests/recording_engine.h"
#include "perchlight/tray_module.h"
#include "perchlight/tray_services.h"
#include "perchlight/tray_window.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "testing/command.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

extern "C" {
int init(intptr_t value);
int config(const char* text);
int run(void);
int terminal(void);
int sendcommand(void);
int PutResponse(const void* record);
int putHawserInterface(perchlight::SendCommandFn send, perchlight::PostCommandFn post);
}

namespace perchlight {
namespace {

using test::RecordingEngine;

plat::LRESULT SendRequest(uint32_t code, const std::string& text) {
  plat::HWND tray = plat::FindWindow(kTrayWindowName, kTrayWindowName);
  std::string payload = text;
  plat::COPYDATASTRUCT cds;
  cds.dwData = code;
  cds.cbData = static_cast<plat::DWORD>(payload.size() + 1);
  cds.lpData = payload.data();
  return plat::SendMessage(tray, plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds));
}

// Runs `f` on the tray's UI thread and gives back its answer (-1 without a window).
int OnUiThread(std::function<bool()> f) {
  int answer = -1;
  ModalCall call{[&] { answer = f() ? 1 : 0; }};
  plat::SendMessage(plat::FindWindow(kTrayWindowName, kTrayWindowName), kMsgModal, 0,
                    reinterpret_cast<plat::LPARAM>(&call));
  return answer;
}

class TrayExports : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingEngine::Instance().Reset();
    putHawserInterface(test::RecordingSendCommand2, nullptr);
  }
  void TearDown() override { terminal(); }
  morvex::test::Sandbox sandbox_;
};

TEST_F(TrayExports, RequestsReachTheEngineAndTheStatusTickPolls) {
  morvex::test::VirtualClockGuard clock;
  ASSERT_EQ(init(0), 0);
  EXPECT_EQ(init(0), 1);  // one queue, one delivery thread
  EXPECT_EQ(config("1234"), 0);
  EXPECT_EQ(sendcommand(), 0);
  ASSERT_EQ(run(), 0);
  plat::HWND tray = plat::FindWindow(kTrayWindowName, kTrayWindowName);
  ASSERT_TRUE(tray);
  EXPECT_EQ(plat::SendMessage(tray, 1234, 0, 0), 1234);

  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(SendRequest(9, hash + "|clip a.mp4"), 0);
  EXPECT_EQ(SendRequest(13, ""), 0);
  ASSERT_TRUE(morvex::test::PollUntil([] { return RecordingEngine::Instance().CountOf(2, 5) == 1; }));

  // The first tick applies the stored limit and asks whether the engine is online.
  EXPECT_TRUE(clock.AdvanceUntil([] { return RecordingEngine::Instance().CountOf(1, 1) >= 1; }, 500, 10000));
  EXPECT_EQ(RecordingEngine::Instance().CountOf(7, 1), 1u);
  for (const auto& c : RecordingEngine::Instance().Sent()) {
    if (c.Category() != 7) continue;
    EXPECT_EQ(c.record, std::vector<uint8_t>(SetRateLimitsRecord(0, 0)));
  }
}

TEST_F(TrayExports, ASlowEngineHoldsAtMostTheQueueLimitOfRequests) {
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  RecordingEngine::Instance().holdPlay = true;
  const std::string request = "0123456789abcdef0123456789abcdef01234567|held.mp4";
  EXPECT_EQ(SendRequest(9, request), 0);
  ASSERT_TRUE(morvex::test::PollUntil([] { return RecordingEngine::Instance().CountOf(2, 5) == 1; }));
  // The worker is held in the engine. Every sender is answered at once, kept or not.
  for (int i = 0; i < 299; ++i) EXPECT_EQ(SendRequest(9, request), 0);
  RecordingEngine::Instance().holdPlay = false;
  // The one the worker had taken, and the 256 that waited behind it.
  ASSERT_TRUE(morvex::test::PollUntil([] { return RecordingEngine::Instance().CountOf(2, 5) == 257; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(RecordingEngine::Instance().CountOf(2, 5), 257u);
}

TEST_F(TrayExports, TheSpeedMenuStoresTheChoiceAndSetsTheLimits) {
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  plat::HWND tray = plat::FindWindow(kTrayWindowName, kTrayWindowName);
  plat::SendMessage(tray, 0x0111, 3085, 0);  // "60%"
  std::string choice;
  EXPECT_EQ(rivlo::RegistryKey().Read("option", "networklimit", choice), 1);
  EXPECT_EQ(choice, "3");
  auto sent = RecordingEngine::Instance().Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record, SetRateLimitsRecord(39321, 157286));
  plat::SendMessage(tray, 0x0111, 3088, 0);  // automatic: no limit
  EXPECT_EQ(RecordingEngine::Instance().Sent().back().record, SetRateLimitsRecord(0, 0));
  EXPECT_EQ(rivlo::RegistryKey().Read("option", "networklimit", choice), 1);
  EXPECT_EQ(choice, "5");
}

TEST_F(TrayExports, ReportsAreDeliveredAndTerminalEndsAWaitingTray) {
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  std::vector<uint8_t> status(641, 0);
  hawser::PutLE32(status.data(), 641);
  hawser::PutLE32(status.data() + 4, 1);
  hawser::PutLE32(status.data() + 12, 3);
  EXPECT_EQ(PutResponse(status.data()), 0);
  uint8_t notice[hawser::notice::kSize] = {};
  hawser::PutLE32(notice, hawser::notice::kSize);
  hawser::PutLE32(notice + 4, hawser::RespNotice);
  hawser::PutLE32(notice + hawser::notice::kIcon, hawser::notice::kIconWarning);
  hawser::PutText(notice + hawser::notice::kCaption, hawser::notice::kCaptionSize, "caption");
  hawser::PutText(notice + hawser::notice::kText, hawser::notice::kTextSize, "text");
  EXPECT_EQ(PutResponse(notice), 0);
  EXPECT_EQ(PutResponse(nullptr), 0);
  // A report reaches the UI thread's dialogs once the task has one.
  ASSERT_TRUE(OnUiThread([] { return UiProgress()->HasEntry(3); }) == 0);
  EXPECT_EQ(SendRequest(20, "3"), 0);
  EXPECT_EQ(PutResponse(status.data()), 0);
  ASSERT_TRUE(
      morvex::test::PollUntil([] { return OnUiThread([] { return UiProgress()->HasCopy(3); }) == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(terminal(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(plat::FindWindow(kTrayWindowName, kTrayWindowName));
}

// The engine's notices name files as its records keep them, which may be the Windows way: the
// balloon the user reads writes the path as the platform does (乗's second byte in GBK is a '\\').
TEST_F(TrayExports, AnEngineNoticeShowsItsPathAsThePlatformWritesIt) {
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  // The tray's log, where each balloon is written as shown, goes to the standard error.
  const std::string log = sandbox_.Path("stderr.log").string();
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  ::close(fd);
  uint8_t notice[hawser::notice::kSize] = {};
  hawser::PutLE32(notice, hawser::notice::kSize);
  hawser::PutLE32(notice + 4, hawser::RespNotice);
  hawser::PutLE32(notice + hawser::notice::kIcon, hawser::notice::kIconWarning);
  hawser::PutText(notice + hawser::notice::kCaption, hawser::notice::kCaptionSize,
                  plat::Utf8ToGbkLossy("出现异常"));
  hawser::PutText(notice + hawser::notice::kText, hawser::notice::kTextSize,
                  plat::Utf8ToGbkLossy("写入文件失败: \\home\\u\\乗车\\a.bin"));
  EXPECT_EQ(PutResponse(notice), 0);
  const bool shown = morvex::test::PollUntil([&] {
    return morvex::test::ReadWholeFile(log).find(
               "balloon \"出现异常\": 写入文件失败: /home/u/乗车/a.bin\n") != std::string::npos;
  });
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(shown) << morvex::test::ReadWholeFile(log);
}

TEST_F(TrayExports, ProgressDialogsFollowRequestsReportsAndTheMenu) {
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  auto ask = [](std::function<bool(ProgressRegistry&)> f) {
    return OnUiThread([&] { return f(*UiProgress()); }) == 1;
  };
  // A task the engine added by itself gets a hidden dialog; request 14 then makes no second one.
  uint8_t added[16] = {};
  hawser::PutLE32(added, 16);
  hawser::PutLE32(added + 4, hawser::RespTaskAdded);
  hawser::PutLE32(added + 12, 9);
  EXPECT_EQ(PutResponse(added), 0);
  ASSERT_TRUE(
      morvex::test::PollUntil([&] { return ask([](ProgressRegistry& p) { return p.HasEntry(9); }); }));
  EXPECT_EQ(SendRequest(14, "9"), 0);
  EXPECT_EQ(SendRequest(14, "0"), 0);
  EXPECT_TRUE(ask([](ProgressRegistry& p) { return p.ShownDialogs() == 0 && !p.HasEntry(0); }));

  std::vector<uint8_t> status(641, 0);
  hawser::PutLE32(status.data(), 641);
  hawser::PutLE32(status.data() + 4, hawser::RespTaskStatus);
  hawser::PutLE32(status.data() + 12, 9);
  hawser::PutText(status.data() + 16, 12, "download");
  hawser::PutText(status.data() + 32, 260, "a.avi");
  hawser::PutText(status.data() + 292, 260, "/home/u/Download/a.avi");
  hawser::PutLE32(status.data() + 625, 30);
  EXPECT_EQ(PutResponse(status.data()), 0);
  ASSERT_TRUE(morvex::test::PollUntil([&] { return ask([](ProgressRegistry& p) { return p.HasCopy(9); }); }));
  // The menu lists it and its item shows the dialog.
  EXPECT_TRUE(ask([](ProgressRegistry& p) { return p.MenuTasks().size() == 1; }));
  EXPECT_TRUE(ask([](ProgressRegistry& p) {
    p.OpenFromMenu(9);
    return p.ShownDialogs() == 1 && p.Dialog(9)->FileName() == "a.avi";
  }));
  // The removal report ends it.
  std::vector<uint8_t> removed(hawser::removed::kSize, 0);
  hawser::PutLE32(removed.data(), hawser::removed::kSize);
  hawser::PutLE32(removed.data() + 4, hawser::RespTaskRemoved);
  hawser::PutText(removed.data() + hawser::removed::kPath, 260, "/home/u/Download/a.avi");
  hawser::PutLE32(removed.data() + hawser::removed::kTaskNumber, 9);
  EXPECT_EQ(PutResponse(removed.data()), 0);
  ASSERT_TRUE(
      morvex::test::PollUntil([&] { return ask([](ProgressRegistry& p) { return !p.HasEntry(9); }); }));
  EXPECT_TRUE(ask([](ProgressRegistry& p) { return p.ShownDialogs() == 0 && !p.HasCopy(9); }));
}

TEST_F(TrayExports, ExitFromTheMenuTellsTheLoaderAndLeavesTheExitMarker) {
  std::atomic<int> loaderDestroyed{0};
  static std::atomic<int>* counter = &loaderDestroyed;
  plat::WNDCLASS wc;
  wc.lpszClassName = kLoaderWindowName;
  wc.lpfnWndProc = [](plat::HWND h, plat::UINT m, plat::WPARAM w, plat::LPARAM l) -> plat::LRESULT {
    if (m == plat::WM_DESTROY) ++*counter;
    return plat::DefWindowProc(h, m, w, l);
  };
  plat::RegisterClass(&wc);
  plat::HWND loader = plat::CreateWindowEx(0, kLoaderWindowName, kLoaderWindowName, 0, 0, 0, 100, 100,
                                           plat::HWND(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(loader);
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  plat::HWND tray = plat::FindWindow(kTrayWindowName, kTrayWindowName);
  plat::PostMessage(tray, 0x0111, 3072, 0);  // the exit item
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    plat::MSG msg;
    while (plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_REMOVE)) plat::DispatchMessage(&msg);
    return loaderDestroyed.load() > 0;
  }));
  plat::HANDLE marker = plat::OpenSemaphore(plat::SYNCHRONIZE, FALSE, "RivloExit");
  EXPECT_TRUE(marker);
  // The tray tells the loader while its own window is being destroyed, so that ends a moment later.
  EXPECT_TRUE(morvex::test::PollUntil([&] { return !plat::IsWindow(tray); }));
}

}  // namespace
}  // namespace perchlight

namespace perchlight {
namespace {

// The path a share record of the engine carries (posted at 16, a file list's first slot at 24).
std::string RecordPath(const test::SentCommand& c) {
  const size_t at = c.Category() == 5 && c.record.size() == kFileListRecordSize ? 24 : 16;
  return c.record.size() >= at + 260 ? hawser::GetText(c.record.data() + at, 260) : std::string();
}

// The program a browser add-in stands for, run with UTF-8 names as a shell hands them over: the
// tray finds the folder and the file on disk and hands the engine their names in GBK.
TEST_F(TrayExports, TrayrequestHandsChineseNamesOverInTheSystemCodePage) {
  // The engine says it is offline: online, the tray's poller shares the default folder and the
  // share list again now and then, records that are not the requests'.
  RecordingEngine& engine = RecordingEngine::Instance();
  {
    std::lock_guard<std::mutex> g(engine.lock);
    engine.onlineResult = 0;
  }
  putHawserInterface(test::RecordingSendCommand2, test::RecordingPostCommand);
  ASSERT_EQ(init(0), 0);
  ASSERT_EQ(run(), 0);
  const std::filesystem::path folder = sandbox_.Path("共享 文件夹");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "片段.avi") << "clip";
  const std::string folderUtf8 = folder.string(), fileUtf8 = (folder / "片段.avi").string();
  const auto request = [](uint32_t code, const std::string& payload) {
    return morvex::test::RunCommand({TRAYREQUEST, std::to_string(code), payload}).exitCode;
  };
  struct Case {
    uint32_t code;
    std::string payload;
    std::string recorded;  // UTF-8 of the GBK path the engine gets, or of its beginning
  } cases[] = {{ShareFolderFiles, folderUtf8 + "/", folderUtf8 + "/"},
               {ShareFile, fileUtf8, fileUtf8},
               {ShareFolder, folderUtf8, folderUtf8},
               {UnshareFolder, folderUtf8, folderUtf8}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(engine.lock);
      engine.sent.clear();
      engine.posted.clear();
    }
    ASSERT_EQ(request(c.code, c.payload), 0) << c.code;
    std::string seen;
    ASSERT_TRUE(morvex::test::PollUntil([&] {
      for (const auto& list : {engine.Sent(), engine.Posted()})
        for (const auto& command : list)
          if (std::string path = RecordPath(command); !path.empty()) seen = path;
      return !seen.empty();
    })) << c.code;
    // The folder's list names its files after the folder.
    EXPECT_EQ(plat::GbkToUtf8Lossy(seen).substr(0, c.recorded.size()), c.recorded) << c.code;
    EXPECT_EQ(seen.rfind(plat::Utf8ToGbkLossy(c.recorded), 0), 0u) << c.code;
    // Sharing a folder marks it on disk; stopping takes the mark away.
    if (c.code == ShareFolder) {
      EXPECT_TRUE(morvex::test::PollUntil([&] { return std::filesystem::exists(folder / "Desktop.ini"); }));
    }
    if (c.code == UnshareFolder) {
      EXPECT_TRUE(morvex::test::PollUntil([&] { return !std::filesystem::exists(folder / "Desktop.ini"); }));
    }
  }
}

}  // namespace
}  // namespace perchlight
