// A link saved into a folder on a read-only disk, as a user does it in the real Kindler on a
// virtual display: the file is fetched from nginx once, the user hears why once, and the download
// waits for the user instead of fetching the file again and again.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "hawser/tests/interop/url_servers.h"
#include "hawser/tests/private_tmpfs.h"
#include "kindler/tests/e2e/keyboard.h"
#include "kindler/tests/e2e/kindler_program.h"
#include "platform/message.h"
#include "testing/fixture_cache.h"
#include "testing/loopback.h"
#include "testing/test_files.h"
#include "testing/test_support.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::RunCommand;

// Times `what` occurs in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ReadOnlyTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine takes fixed ports: the case runs in a network namespace of its own.
    ASSERT_TRUE(morvex::test::OnlyLoopback()) << "run this case under testing/netns-run";
    ASSERT_TRUE(display_.Running()) << "Xvfb did not come up";
    // The disk before anything starts: Kindler and its engine see it as this process does.
    ASSERT_TRUE(hawser::test::MountPrivateTmpfs(box_.Path("ro").string(), MS_RDONLY, "size=1m"));
    kindler::test::PrepareKindlerProgram(box_.ProgramDir(), box_.Path("home"));
    ASSERT_TRUE(trayer_.Start({morvex::test::FindProgram("trayer"), "--edge", "top", "--align", "right",
                               "--widthtype", "pixel", "--width", "200", "--height", "24"},
                              box_.Path("trayer.log").string()));
  }

  void TearDown() override {
    kindler_.Stop();
    umount2(box_.Path("ro").c_str(), MNT_DETACH);
  }

  std::string KindlerLog() { return ReadWholeFile(box_.Path("kindler.log").string()); }
  std::string Logs() { return "kindler.log:\n" + KindlerLog() + kindler::test::EngineLog(box_.ProgramDir()); }

  morvex::test::Sandbox box_;
  morvex::test::XvfbDisplay display_;
  morvex::test::ChildProcess trayer_, kindler_;
};

TEST_F(ReadOnlyTarget, TheFileIsFetchedOnceAndTheUserToldOnce) {
  const kindler::test::PlainFolder served("web");
  ASSERT_FALSE(served.Path().empty());
  const std::string web = served.Path().string();
  fs::create_directories(web + "/www/files");
  hawser::test::WriteAll(web + "/www/files/data.bin", std::string(1 << 20, 'k'));
  hawser::test::Nginx nginx(web);
  ASSERT_TRUE(nginx.Start());
  const auto fetches = [&] { return Count(nginx.AccessLog(), "/files/data.bin "); };

  ASSERT_TRUE(kindler_.Start({(box_.ProgramDir() / "Kindler").string()}, box_.Path("kindler.log").string()));
  ASSERT_TRUE(PollUntil([] { return bool(plat::FindWindow("rvmorvex", "rvmorvex")); }, 60s, 50ms)) << Logs();
  // A browser add-in hands over the link: URL, referring page, cookie, page title.
  const auto handed = RunCommand(
      {KINDLER_TRAYREQUEST, "11", std::string("http://") + hawser::test::kServer + "/files/data.bin|||"});
  ASSERT_EQ(handed.exitCode, 0) << handed.output;
  ASSERT_TRUE(kindler::test::SaveAs(box_.Path("ro/data.bin").string())) << Logs();

  const std::string told = "磁盘是只读的";
  ASSERT_TRUE(PollUntil([&] { return fetches() >= 1 && Count(KindlerLog(), told) > 0; }, 60s)) << Logs();
  const fs::path out = morvex::test::BuildCacheDir().parent_path() / "test-output";
  fs::create_directories(out);
  // The download used to ask the server again every few seconds; it now waits, however long.
  std::this_thread::sleep_for(25s);
  RunCommand({"import", "-window", "root", (out / "kindler_readonly_target.png").string()});
  EXPECT_EQ(fetches(), 1u) << nginx.AccessLog();
  // The engine's word reaches the tray once (the engine's own log line and the tray's).
  const std::string log = KindlerLog();
  EXPECT_EQ(Count(log, "engine notice: "), 1u) << log;
  EXPECT_EQ(Count(log, "engine notice: 写入文件失败: " + told), 1u) << log;
  EXPECT_FALSE(fs::exists(box_.Path("ro/data.bin")));
}

}  // namespace
