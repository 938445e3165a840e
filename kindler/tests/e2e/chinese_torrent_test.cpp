// A browser add-in hands the running accelerator a torrent whose folder and files have Chinese
// names (trayrequest 12), as every current tool writes them: in UTF-8. The save dialog is
// answered on a virtual display, the download comes from a libtorrent seed found through
// opentracker, and the files land under their own names as `ls` lists them, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/interop/sample_content.h"
#include "kindler/tests/e2e/keyboard.h"
#include "kindler/tests/e2e/kindler_program.h"
#include "platform/message.h"
#include "testing/fixture_cache.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/test_files.h"
#include "testing/test_support.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kindler::test::ShownWindow;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::RunCommand;

constexpr const char* kTrackerAddress = "127.0.0.50";
constexpr const char* kSeedAddress = "127.0.0.51";
// Where the test saves the download: the chosen name less its extension is the task's folder.
constexpr const char* kSavedAs = "got/news.torrent";

class TrayDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine takes fixed ports: the case runs in a network namespace of its own.
    ASSERT_TRUE(morvex::test::OnlyLoopback()) << "run this case under testing/netns-run";
    ASSERT_TRUE(display_.Running()) << "Xvfb did not come up";
    kindler::test::PrepareKindlerProgram(box_.ProgramDir(), box_.Path("home"));
    fs::create_directories(box_.Path("got"));
    ASSERT_TRUE(trayer_.Start({morvex::test::FindProgram("trayer"), "--edge", "top", "--align", "right",
                               "--widthtype", "pixel", "--width", "200", "--height", "24"},
                              box_.Path("trayer.log").string()));
  }

  // Opentracker serving `hash` on `port`, once it lists the seed.
  bool StartTracker(const std::string& hash, uint16_t port) {
    const fs::path dir = box_.Path("tracker");
    fs::create_directories(dir);
    morvex::test::WriteWholeFile(dir / "whitelist", hash + "\n");
    // It reads its list inside its chroot, after dropping to the unprivileged user.
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir / "whitelist", fs::perms::others_read, fs::perm_options::add);
    if (!tracker_.Start({"/usr/bin/opentracker", "-i", kTrackerAddress, "-p", std::to_string(port), "-P",
                         std::to_string(port), "-d", dir.string(), "-w", "/whitelist"},
                        box_.Path("tracker.log").string()))
      return false;
    std::string escaped;
    for (size_t i = 0; i < hash.size(); i += 2) escaped += "%" + hash.substr(i, 2);
    // An announce from port 1, where nobody listens, is answered with the seed once the tracker
    // has read its list and heard the seed.
    const std::string probe = "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) +
                              "/announce?info_hash=" + escaped +
                              "&peer_id=-PR0001-000000000000&port=1&uploaded=0&downloaded=0&left=1&compact=1";
    return PollUntil(
        [&] {
          const std::string reply = RunCommand({"curl", "-s", "--max-time", "2", probe}).output;
          return reply.find("5:peers") != std::string::npos && reply.find("5:peers0:") == std::string::npos;
        },
        60s, 200ms);
  }

  // A libtorrent seed of `content`, writing its torrent to `torrent`, heard by opentracker.
  bool SeedThroughTracker(const fs::path& content, const std::string& torrent) {
    const uint16_t port = morvex::test::FreeLoopbackPort();
    const std::string announce =
        "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) + "/announce";
    return seed_.Start(box_.Path("seed").string(), content.string(), kSeedAddress, 32768, torrent,
                       announce) &&
           StartTracker(seed_.HashHex(), port);
  }

  // Kindler, handed `torrent` (trayrequest 12) as a browser add-in hands it, saves it as kSavedAs:
  // false when it did not say "下载完毕".
  bool HandOverAndSave(const std::string& torrent) {
    if (!kindler_.Start({(box_.ProgramDir() / "Kindler").string()}, box_.Path("kindler.log").string()) ||
        !PollUntil([] { return bool(plat::FindWindow("rvmorvex", "rvmorvex")); }, 60s, 50ms))
      return false;
    // The add-in hands over the torrent's path as the desktop gives it, in UTF-8.
    if (RunCommand({KINDLER_TRAYREQUEST, "12", torrent}).exitCode != 0) return false;
    return kindler::test::SaveAs(box_.Path(kSavedAs).string()) && !ShownWindow("下载完毕", 180s).empty();
  }

  // The whole display, kept in the build's test output as `name`.
  static void Screenshot(const std::string& name) {
    const fs::path out = morvex::test::BuildCacheDir().parent_path() / "test-output";
    fs::create_directories(out);
    RunCommand({"import", "-window", "root", (out / name).string()});
  }

  std::string Logs() {
    return "seed:\n" + seed_.Log() + "\ntracker:\n" + ReadWholeFile(box_.Path("tracker.log").string()) +
           "\nkindler:\n" + ReadWholeFile(box_.Path("kindler.log").string()) + "\n" +
           kindler::test::EngineLog(box_.ProgramDir());
  }

  morvex::test::Sandbox box_;
  morvex::test::XvfbDisplay display_;
  morvex::test::ChildProcess trayer_, tracker_, kindler_;
  hawser::test::LibtorrentSeed seed_;
};

TEST_F(TrayDownload, ChineseFolderAndFileNamesLandAsWritten) {
  const fs::path content = box_.Path("seed/新闻 合集");
  std::map<std::string, std::string> files;
  hawser::test::AddChineseNames(content.string(), &files);
  const std::string torrent = box_.Path("新闻 合集.torrent").string();
  ASSERT_TRUE(SeedThroughTracker(content, torrent)) << Logs();

  ASSERT_TRUE(HandOverAndSave(torrent)) << Logs();
  const fs::path target = box_.Path("got/news");
  Screenshot("tray_chinese_torrent_finished.png");
  // The files take their final names right after the last piece.
  ASSERT_TRUE(PollUntil(
      [&] {
        for (const auto& [name, bytes] : files)
          if (!fs::exists(target / name)) return false;
        return true;
      },
      30s))
      << hawser::test::ListedNames(target.string()) << Logs();
  for (const auto& [name, bytes] : files)
    EXPECT_TRUE(ReadWholeFile((target / name).string()) == bytes) << name;
  EXPECT_EQ(hawser::test::ListedNames(target.string()), "d-影片\n影片.avi\n");
  EXPECT_EQ(hawser::test::ListedNames((target / "d-影片").string()), "__ __.txt\n报纸 第1版.bin\n");
}

// Names that become one name once mapped (Korean, emoji, ':' beside '_') each land whole under a
// name of their own, and "運動會.avi", whose first character ends in the byte of '\\', under its own.
TEST_F(TrayDownload, NamesThatMeetOnceMappedLandApart) {
  const fs::path content = box_.Path("seed/運動會 合集");
  const std::vector<hawser::test::MeetingNames> groups = hawser::test::NamesThatMeet();
  const std::map<std::string, std::string> sent = hawser::test::AddNamesThatMeet(content.string(), groups);
  const std::string torrent = box_.Path("運動會 合集.torrent").string();
  ASSERT_TRUE(SeedThroughTracker(content, torrent)) << Logs();
  ASSERT_TRUE(HandOverAndSave(torrent)) << Logs();
  const fs::path target = box_.Path("got/news");
  Screenshot("tray_names_that_meet_finished.png");
  std::string why;
  EXPECT_TRUE(PollUntil(
      [&] {
        try {
          return hawser::test::LandedApart(groups, sent, target.string(), &why);
        } catch (const std::exception& e) {  // a file renamed under the walk
          why = e.what();
          return false;
        }
      },
      30s))
      << why << "\n"
      << hawser::test::ListedNames(target.string()) << Logs();
  EXPECT_EQ(hawser::test::ListedNames(target.string()), hawser::test::ListedMeetingNames(groups));
}

}  // namespace
