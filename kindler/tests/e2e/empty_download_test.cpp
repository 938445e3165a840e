// A browser add-in hands the running accelerator the URL of an empty file (trayrequest 11), which
// nginx serves. The user answers the save dialog; the download must end as every other one does:
// the dialog says 下载完毕 and a balloon says where the file is. A link whose server does not
// answer is named all the same. Into a folder the disk refuses, the user hears why, and a
// cancelled task stays gone after a restart.
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "hawser/tests/private_tmpfs.h"
#include "kindler/tests/e2e/tray_session.h"
#include "testing/static_nginx.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::RunCommand;

// The engine fetches nothing from a private address: nginx listens on a public-looking one,
// which exists only inside the case's network namespace.
constexpr const char* kServer = "198.51.100.10";

class EmptyDownload : public kindler::test::TraySession {
 protected:
  void SetUp() override {
    TraySession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(www_.Path().empty());
    // nginx keeps its settings and logs beside the folder it serves: both inside the plain folder.
    fs::create_directories(www_.Path() / "www");
    morvex::test::WriteWholeFile(www_.Path() / "www" / "empty.bin", "");
    ASSERT_EQ(RunCommand({"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"}).exitCode, 0);
    ASSERT_TRUE(nginx_.Start(www_.Path() / "www", "", 80, kServer)) << nginx_.Error();
  }

  // Hands the URL of the empty file to the tray and saves it as `path`.
  void Download(const fs::path& path) {
    const auto handed = RunCommand({KINDLER_TRAYREQUEST, "11", nginx_.Url("/empty.bin") + "|||"});
    ASSERT_EQ(handed.exitCode, 0) << handed.output;
    ASSERT_TRUE(kindler::test::SaveAs(path.string())) << Logs();
  }

  kindler::test::PlainFolder www_{"www"};
  morvex::test::StaticNginx nginx_;
  morvex::test::ChildProcess kindler_;
};

TEST_F(EmptyDownload, ReachesDoneWithItsBalloon) {
  fs::create_directories(box_.Path("got"));
  ASSERT_TRUE(StartKindler(kindler_)) << Logs();
  const fs::path target = box_.Path("got/empty.bin");
  Download(target);
  const std::string done = WindowOf("^下载完毕$", 60s);
  Screenshot("tray_empty_download_done.png");
  ASSERT_FALSE(done.empty()) << "the dialog stayed: " << TitleOf(WindowOf("empty.bin", 1s)) << "\n" << Logs();
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  ASSERT_TRUE(PollUntil([&] { return !Balloons("下载完成").empty(); }, 10s)) << Logs();
  EXPECT_EQ(Balloons("下载完成"), std::vector<std::string>{"下载任务完成。\n" + target.string()});
}

// A link whose server does not answer: nothing arrives, yet the dialog names the file the user
// chose, and so does the balloon of its cancel.
TEST_F(EmptyDownload, ALinkWhoseServerDoesNotAnswerNamesItsTarget) {
  fs::create_directories(box_.Path("got"));
  ASSERT_TRUE(StartKindler(kindler_)) << Logs();
  const fs::path target = box_.Path("got/silent.bin");
  // Nothing listens on that port: every connection is refused.
  const std::string url = std::string("http://") + kServer + ":8099/silent.bin";
  const auto handed = RunCommand({KINDLER_TRAYREQUEST, "11", url + "|||"});
  ASSERT_EQ(handed.exitCode, 0) << handed.output;
  ASSERT_TRUE(kindler::test::SaveAs(target.string())) << Logs();
  const std::string dialog = WindowOf("silent.bin", 30s);
  ASSERT_FALSE(dialog.empty()) << Logs();
  Screenshot("tray_silent_link.png");
  // 取消 is the dialog's default button.
  ASSERT_TRUE(kindler::test::PressUntil(dialog, "Return", [&] { return !Balloons("取消下载").empty(); }))
      << Logs();
  EXPECT_EQ(Balloons("取消下载"), std::vector<std::string>{target.string()});
}

// The disk refuses the file: the user hears why, and a cancel ends the task for good, so that the
// next start of the program neither lists nor fetches it.
TEST_F(EmptyDownload, IntoAReadOnlyFolderIsToldAndACancelledOneStaysGone) {
  // A disk of its own, mounted read-only where Kindler and this case see it.
  ASSERT_TRUE(hawser::test::MountPrivateTmpfs(box_.Path("ro").string(), MS_RDONLY, "size=1m"));
  ASSERT_TRUE(StartKindler(kindler_)) << Logs();
  const fs::path target = box_.Path("ro/empty.bin");
  Download(target);
  ASSERT_TRUE(PollUntil([&] { return !Notices().empty(); }, 60s)) << Logs();
  EXPECT_EQ(Notices(), std::vector<std::string>{"写入文件失败: 磁盘是只读的: empty.bin"});
  const std::string dialog = WindowOf("empty.bin", 30s);
  ASSERT_FALSE(dialog.empty()) << Logs();
  Screenshot("tray_empty_download_read_only.png");
  // 取消 is the dialog's default button.
  ASSERT_TRUE(kindler::test::PressUntil(dialog, "Return", [&] { return !Balloons("取消下载").empty(); }))
      << Logs();
  EXPECT_EQ(Balloons("取消下载"), std::vector<std::string>{target.string()});
  kindler_.Stop();

  // The engine's records spell paths the Windows way; either spelling means the task is kept.
  std::string windowsForm = target.string();
  std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
  const auto names = [&](const std::string& text) {
    return text.find(target.string()) != std::string::npos || text.find(windowsForm) != std::string::npos;
  };
  const std::string settings = (box_.ProgramDir() / "rivlo.cfg").string();
  EXPECT_FALSE(names(ReadWholeFile(settings))) << "the task is still kept";
  morvex::test::ChildProcess again;
  ASSERT_TRUE(StartKindler(again, "again.log")) << Logs();
  // Remembered downloads start with the engine; a few seconds show whether one came back.
  EXPECT_FALSE(PollUntil([&] { return names(ReadWholeFile(box_.Path("again.log").string())); }, 10s))
      << Logs();
  EXPECT_TRUE(Notices("again.log").empty());
}

}  // namespace
