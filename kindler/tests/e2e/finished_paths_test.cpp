// Torrents handed to the running accelerator (trayrequest 12) and saved where the user says: the
// balloons name the place the files are, and the finished dialog's 打开(O) opens it. The torrent
// lands in a folder named as the save dialog's choice less its extension; a torrent of several
// files has them there, a torrent of one file has that one file there, named by the torrent with
// the content's extension. No desktop runs here: a recording xdg-open on PATH shows what Kindler
// asked the desktop to open.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kindler/tests/e2e/seeded_torrent.h"
#include "kindler/tests/e2e/tray_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvex::test::PollUntil;
using morvex::test::RunCommand;

class FinishedPaths : public kindler::test::TraySession {
 protected:
  // Hands over `torrent` and saves it as `savedAs`, relative to the sandbox; empty: as the save
  // dialog suggests, in the program folder's Download folder.
  void Download(const fs::path& torrent, const std::string& savedAs) {
    ASSERT_TRUE(StartKindler(kindler_)) << Logs();
    const auto handed = RunCommand({KINDLER_TRAYREQUEST, "12", torrent.string()});
    ASSERT_EQ(handed.exitCode, 0) << handed.output;
    ASSERT_TRUE(kindler::test::SaveAs(savedAs.empty() ? "" : box_.Path(savedAs).string())) << Logs();
  }

  std::string AllLogs() { return Logs() + source_.Log(); }

  kindler::test::SeededTorrent source_;
  morvex::test::ChildProcess kindler_;
};

// Strips the separator a folder's text ends in, so that paths compare as the system sees them.
fs::path AsPlace(std::string text) {
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return fs::path(text).lexically_normal();
}

struct Finished {
  const char* name;
  // What the seed shares, relative to the sandbox's "seed" folder, and its bytes.
  std::vector<std::pair<std::string, std::string>> content;
  const char* shared;   // the file or folder below "seed" the torrent is made of
  const char* torrent;  // the torrent file's name
  const char* savedAs;  // the save dialog's answer; empty: its suggestion
  const char* place;    // where the files are, relative to the sandbox
};

class FinishedTorrent : public FinishedPaths, public ::testing::WithParamInterface<Finished> {};

TEST_P(FinishedTorrent, BalloonNamesAndOpenOpensWhereTheFilesAre) {
  const Finished& c = GetParam();
  for (const auto& [file, bytes] : c.content) box_.WriteFile("seed/" + file, bytes);
  const fs::path torrent = box_.Path(c.torrent);
  ASSERT_TRUE(source_.Start(box_.Path("source"), box_.Path(std::string("seed/") + c.shared), torrent))
      << source_.Log();
  fs::create_directories(box_.Path("dl"));
  Download(torrent, c.savedAs);
  if (HasFatalFailure()) return;

  const std::string done = WindowOf("^下载完毕$", 180s);
  ASSERT_FALSE(done.empty()) << AllLogs();
  Screenshot(std::string("tray_finished_") + c.name + ".png");
  const fs::path place = box_.Path(c.place);
  ASSERT_TRUE(PollUntil([&] { return fs::exists(place); }, 30s)) << place << "\n" << AllLogs();
  ASSERT_TRUE(PollUntil([&] { return !Balloons("下载完成").empty(); }, 10s)) << AllLogs();
  const std::vector<std::string> balloons = Balloons("下载完成");
  ASSERT_EQ(balloons.size(), 1u) << AllLogs();
  const std::string head = "下载任务完成。\n";
  ASSERT_EQ(balloons[0].substr(0, head.size()), head);
  EXPECT_EQ(AsPlace(balloons[0].substr(head.size())), place.lexically_normal());

  ASSERT_TRUE(kindler::test::PressUntil(done, "alt+o", [&] { return !Opened().empty(); }))
      << "nothing was opened\n"
      << AllLogs();
  EXPECT_EQ(AsPlace(Opened().substr(0, Opened().find('\n'))), place.lexically_normal()) << Opened();
}

INSTANTIATE_TEST_SUITE_P(Torrents, FinishedTorrent,
                         ::testing::Values(Finished{"folder",
                                                    {{"mk-影片/影片.avi", std::string(70000, 'a')},
                                                     {"mk-影片/字幕/说明.txt", "subtitles"}},
                                                    "mk-影片",
                                                    "mk-影片.torrent",
                                                    "",
                                                    "bin/Download/mk-影片"},
                                           Finished{"single",
                                                    {{"film.avi", std::string(90000, 'f')}},
                                                    "film.avi",
                                                    "film.torrent",
                                                    "dl/film.torrent",
                                                    "dl/film/film.avi"}),
                         [](const ::testing::TestParamInfo<Finished>& info) {
                           return std::string(info.param.name);
                         });

// A download cancelled halfway: the balloon names the folder that holds what arrived.
TEST_F(FinishedPaths, CancelBalloonNamesTheFolderOfTheDownload) {
  box_.WriteFile("seed/film.avi", std::string(3000000, 'c'));
  // The seed sends slowly enough that the user cancels while the download runs.
  kindler::test::SetTestEnv("LT_SEED_UPLOAD_LIMIT", "100000");
  const bool started =
      source_.Start(box_.Path("source"), box_.Path("seed/film.avi"), box_.Path("film.torrent"));
  kindler::test::SetTestEnv("LT_SEED_UPLOAD_LIMIT", nullptr);
  ASSERT_TRUE(started) << source_.Log();
  fs::create_directories(box_.Path("dl"));
  Download(box_.Path("film.torrent"), "dl/film.torrent");
  if (HasFatalFailure()) return;

  const fs::path folder = box_.Path("dl/film");
  // Some of the file has arrived: its partial file is there.
  ASSERT_TRUE(PollUntil([&] { return fs::exists(folder / "film.avi.rivlo"); }, 120s)) << AllLogs();
  const std::string dialog = WindowOf("^已完成", 30s);
  ASSERT_FALSE(dialog.empty()) << AllLogs();
  // 取消 is the dialog's default button.
  ASSERT_TRUE(kindler::test::PressUntil(dialog, "Return", [&] { return !Balloons("取消下载").empty(); }))
      << AllLogs();
  Screenshot("tray_cancelled_torrent.png");
  const std::vector<std::string> balloons = Balloons("取消下载");
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(AsPlace(balloons[0]), folder.lexically_normal());
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
