#include "perchlight/progress_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "hawser/engine_records.h"
#include "perchlight/progress_texts.h"
#include "perchlight/tests/progress_fixtures.h"
#include "platform/codepage.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"

namespace perchlight {
namespace {

using test::RecordingHost;
using test::RemovalReport;
using test::StatusFields;
using test::StatusReport;

std::string Utf8(const std::string& gbk) { return plat::GbkToUtf8Lossy(gbk); }

struct ProgressModel : ::testing::Test {
  void Report(const StatusFields& f) {
    auto r = StatusReport(f);
    dialogs.Update(r.data(), r.size());
  }
  RecordingHost host;
  ProgressRegistry dialogs{host};
};

TEST_F(ProgressModel, StatesAndTextsFollowTheReport) {
  struct Case {
    const char* what;
    StatusFields f;
    ProgressState state;
    const char* button;
    const char* title;
    const char* timeLine;
    const char* rateLine;
  };
  StatusFields base;
  auto with = [&](auto change) {
    StatusFields f = base;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"receiving", base, ProgressState::Saving, "暂停(&P)", "已完成40% (movie.avi)",
       "估计剩余时间:  1 分钟 1 秒(已复制 1.0 MB, 共 2.0 MB)", "传输速度:      2.0 KB/秒"},
      {"peers but nothing coming", with([](StatusFields& f) { f.rate = -1, f.peers = 2; }),
       ProgressState::Start, "开始(&S)", "已完成40% (movie.avi)", nullptr, "传输速度:      未知"},
      {"a URL task without a source", with([](StatusFields& f) { f.kind = "http", f.rate = 0; }),
       ProgressState::Retry, "重试(&R)", nullptr, nullptr, "传输速度:      0 字节/秒"},
      {"a peer task waiting", with([](StatusFields& f) { f.rate = 0; }), ProgressState::Start, "开始(&S)",
       nullptr, nullptr, nullptr},
      // Paused is paused: neither a pause again for the bytes of its last second, nor a retry.
      // A paused task's record keeps its last estimate for a while: the dialog says nothing of it.
      {"a URL task paused as bytes came",
       with([](StatusFields& f) { f.kind = "http", f.runState = hawser::status::kShowPaused; }),
       ProgressState::Start, "开始(&S)", nullptr, "估计剩余时间:  未知(已复制 1.0 MB, 共 2.0 MB)", nullptr},
      // A link whose server never answered: the record's figures are all zero.
      {"a link without an answer", with([](StatusFields& f) {
         f.kind = "http", f.rate = 0, f.eta = 0, f.elapsed = 0, f.percent = 0, f.done = 0, f.missing = 0;
       }),
       ProgressState::Retry, "重试(&R)", "已完成0% (movie.avi)",
       "估计剩余时间:  未知(已复制 0 字节, 共 未知)", nullptr},
      {"an empty file", with([](StatusFields& f) { f.percent = 100, f.rate = 0, f.done = 0, f.missing = 0; }),
       ProgressState::Start, nullptr, nullptr, "估计剩余时间:  未知(已复制 0 字节, 共 0 字节)", nullptr},
      {"a URL task paused",
       with([](StatusFields& f) { f.kind = "http", f.rate = -1, f.runState = hawser::status::kShowPaused; }),
       ProgressState::Start, "开始(&S)", nullptr, nullptr, "传输速度:      未知"},
      {"not connected", with([](StatusFields& f) { f.percent = -1; }), ProgressState::Saving, nullptr,
       "已完成-1% (movie.avi)", nullptr, nullptr},
      {"unknown size", with([](StatusFields& f) { f.missing = 0xFFFFFFFF; }), ProgressState::Saving, nullptr,
       nullptr, "估计剩余时间:  1 分钟 1 秒(已复制 未知, 共 未知)", nullptr},
      {"unknown done", with([](StatusFields& f) { f.done = 0xFFFFFFFF, f.missing = 5; }),
       ProgressState::Saving, nullptr, nullptr, "估计剩余时间:  1 分钟 1 秒(已复制 未知, 共 未知)", nullptr},
      {"no wrap of done + missing",
       with([](StatusFields& f) { f.done = 0xFFFFFFFE, f.missing = 0xFFFFFFFE; }), ProgressState::Saving,
       nullptr, nullptr, "估计剩余时间:  1 分钟 1 秒(已复制 4.0 GB, 共 8.0 GB)", nullptr},
      {"seeding counts as done", with([](StatusFields& f) { f.kind = "upload", f.percent = 7; }),
       ProgressState::Finished, "打开(&O)", "下载完毕", "下载:          2.0 MB(总共1 分钟 40 秒)", nullptr},
  };
  for (const Case& c : cases) {
    RecordingHost h;
    ProgressRegistry d(h);
    d.Open(c.f.task, false);
    auto r = StatusReport(c.f);
    d.Update(r.data(), r.size());
    TaskProgress* p = d.Dialog(c.f.task);
    if (c.state == ProgressState::Finished) {
      ASSERT_EQ(p, d.Dialog(c.f.task)) << c.what;
    }
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->State(), c.state) << c.what;
    const ProgressLook& l = p->Look();
    if (c.button) {
      EXPECT_EQ(Utf8(l.actionButton), c.button) << c.what;
    }
    if (c.title) {
      EXPECT_EQ(Utf8(l.title), c.title) << c.what;
    }
    if (c.timeLine) {
      EXPECT_EQ(Utf8(l.timeLine), c.timeLine) << c.what;
    }
    if (c.rateLine) {
      EXPECT_EQ(Utf8(l.rateLine), c.rateLine) << c.what;
    }
    EXPECT_EQ(l.percent, c.state == ProgressState::Finished ? 100 : std::clamp(c.f.percent, 0, 100))
        << c.what;
    EXPECT_EQ(Utf8(l.targetLine), "下载到:        /home/u/Download/movie.avi");
    EXPECT_EQ(p->Folder(), "/home/u/Download/");
  }
}

// The target line and folder are remade only when the path changes: each change must still show.
TEST_F(ProgressModel, TheTargetLineAndFolderFollowEachPath) {
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/home/u/Download/movie.avi", "/home/u/Download/"},
      {"/home/u/Download/movie.avi", "/home/u/Download/"},
      {"/media/films/movie.avi", "/media/films/"},
      {"movie.avi", "/"},
      {"", ""},  // no path: no folder, never a lone separator
      {"C:\\Down\\movie.avi", "C:/Down/"},
      {"/home/u/Download/movie.avi", "/home/u/Download/"},
  };
  dialogs.Open(5, false);
  StatusFields f;
  for (const Case& c : cases) {
    f.path = c.path;
    Report(f);
    std::string shown = c.path;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(Utf8(dialogs.Dialog(5)->Look().targetLine), "下载到:        " + shown);
    EXPECT_EQ(dialogs.Dialog(5)->Folder(), c.folder) << c.path;
  }
  // The menu sets the folder from the kept copy as it stands; the next report makes it again.
  f.path = "movie.avi";
  Report(f);
  dialogs.OpenFromMenu(5);
  EXPECT_EQ(dialogs.Dialog(5)->Folder(), "");
  Report(f);
  EXPECT_EQ(dialogs.Dialog(5)->Folder(), "/");
}

TEST_F(ProgressModel, APeerIsPickedOnlyAmongTheEntriesHeld) {
  dialogs.Open(5, false);
  StatusFields f;
  f.peers = 47;  // the count claims more than the report holds
  f.peerAddresses = {0x0A000001, 0x0A000002};
  for (int i = 0; i < 50; ++i) {
    Report(f);
    std::string line = Utf8(dialogs.Dialog(5)->Look().fileLine);
    EXPECT_TRUE(line == "movie.avi 来自: http://10.0.0.1/.." || line == "movie.avi 来自: http://10.0.0.2/..")
        << line;
  }
  f.peers = 0;
  f.peerAddresses.clear();
  Report(f);
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Look().fileLine), "movie.avi 来自: http://未知地址/..");
  // The kept copy holds one entry: the menu's refresh from it never reads past it.
  f.peers = 47;
  f.percent = 100;
  f.peerAddresses = {0x0A000009};
  Report(f);
  dialogs.OpenFromMenu(5);
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Look().fileLine), "movie.avi 来自: http://10.0.0.9/..");
}

TEST_F(ProgressModel, CompletionShowsOneBalloonAndAutoCloseEndsTheDialog) {
  dialogs.Open(5, false);  // hidden, as for a task the engine re-created
  StatusFields f;
  f.kind = "finished";
  Report(f);
  Report(f);
  ASSERT_EQ(host.balloonTitles.size(), 1u);
  EXPECT_EQ(host.balloonTitles[0], "下载完成");
  EXPECT_EQ(host.balloonTexts[0], "下载任务完成。\n/home/u/Download/movie.avi");
  EXPECT_TRUE(dialogs.HasEntry(5));
  EXPECT_FALSE(dialogs.HasCopy(5));  // a finished dialog keeps no copy
  EXPECT_TRUE(dialogs.MenuTasks().empty());

  host.autoClose = true;
  dialogs.Open(6, false);
  f.task = 6;
  Report(f);
  EXPECT_FALSE(dialogs.HasEntry(6));
  EXPECT_FALSE(dialogs.HasCopy(6));
  EXPECT_EQ(host.saved, std::vector<bool>{true});
  EXPECT_EQ(host.balloonTitles.size(), 2u);
  Report(f);  // no entry any more: dropped
  EXPECT_EQ(host.balloonTitles.size(), 2u);
}

TEST_F(ProgressModel, ReportsWithoutADialogAreDroppedAndTaskZeroOpensNothing) {
  Report(StatusFields{});
  EXPECT_FALSE(dialogs.HasCopy(5));
  dialogs.Open(0, true);
  dialogs.OpenFromMenu(0);
  EXPECT_FALSE(dialogs.HasEntry(0));
  std::vector<uint8_t> shortReport(100, 0);
  dialogs.Update(shortReport.data(), shortReport.size());
  dialogs.Close(shortReport.data(), shortReport.size());
}

TEST_F(ProgressModel, ButtonsByState) {
  auto commandOf = [&](size_t i) {
    const auto& c = host.commands.at(i);
    return std::to_string(hawser::GetLE32(c.data() + 4)) + "/" +
           std::to_string(hawser::GetLE32(c.data() + 8)) + " " +
           std::to_string(hawser::GetLE32(c.data() + 16));
  };
  dialogs.Open(5, false);
  StatusFields f;
  Report(f);
  dialogs.Button(5, kButtonAction);  // receiving: pause
  f.rate = 0;
  Report(f);
  dialogs.Button(5, kButtonAction);  // waiting: resume
  ASSERT_EQ(host.commands.size(), 2u);
  EXPECT_EQ(commandOf(0), "4/6 5");
  EXPECT_EQ(commandOf(1), "4/7 5");

  // Hide: a balloon, the window goes, the entry stays; the menu brings a new one.
  dialogs.Button(5, kButtonFolder);
  EXPECT_EQ(host.balloonTitles.back(), "文件下载");
  EXPECT_FALSE(dialogs.Dialog(5)->HasWindow());
  f.kind = "finished";
  Report(f);  // a gone window only learns it is finished
  EXPECT_EQ(dialogs.Dialog(5)->State(), ProgressState::Finished);
  EXPECT_EQ(host.balloonTitles.size(), 1u);
  dialogs.OpenFromMenu(5);
  ASSERT_TRUE(dialogs.Dialog(5)->HasWindow());

  // Cancel while downloading.
  dialogs.Open(8, false);
  f = StatusFields{};
  f.task = 8;
  Report(f);
  dialogs.Button(8, kButtonCancel);
  EXPECT_EQ(commandOf(2), "4/5 8");
  EXPECT_EQ(host.balloonTitles.back(), "取消下载");
  EXPECT_EQ(host.balloonTexts.back(), "/home/u/Download/movie.avi");
  EXPECT_TRUE(dialogs.Announced(8));
  EXPECT_EQ(Utf8(dialogs.Dialog(8)->Look().cancelButton), "关闭(&C)");
  // A task the engine reports without a path: its balloon has no lone separator to show.
  dialogs.Open(10, false);
  StatusFields pathless;
  pathless.task = 10;
  pathless.path.clear();
  pathless.name.clear();
  Report(pathless);
  dialogs.Button(10, kButtonCancel);
  EXPECT_EQ(host.balloonTitles.back(), "取消下载");
  EXPECT_EQ(host.balloonTexts.back(), "");

  // Finished: open, explore, close.
  dialogs.Open(9, false);
  f.task = 9;
  f.kind = "finished";
  Report(f);
  dialogs.Button(9, kButtonAction);
  dialogs.Button(9, kButtonFolder);
  EXPECT_EQ(host.shell,
            (std::vector<std::string>{"open /home/u/Download/movie.avi", "explore /home/u/Download"}));
  dialogs.Button(9, kButtonCancel);
  EXPECT_TRUE(dialogs.Closed(9));
  EXPECT_TRUE(dialogs.HasEntry(9));
  EXPECT_EQ(dialogs.Dialog(9), nullptr);
  dialogs.OpenFromMenu(9);  // a freed dialog is made anew
  EXPECT_NE(dialogs.Dialog(9), nullptr);

  // The system close of a finished dialog keeps it off the menu.
  dialogs.Open(10, false);
  f.task = 10;
  Report(f);
  dialogs.SystemClose(10);
  EXPECT_TRUE(dialogs.Closed(10));
  EXPECT_FALSE(dialogs.Dialog(10)->HasWindow());
}

TEST_F(ProgressModel, TheMenuListsRunningTasksAndDropsFinishedOnesWhenAsked) {
  for (uint32_t t : {3u, 4u, 5u}) dialogs.Open(t, false);
  StatusFields f;
  f.task = 3;
  Report(f);
  f.task = 4;
  f.percent = 100;  // done but still reported as downloading
  Report(f);
  f.task = 5;
  f.path = "/opt/rivlo/rivloupdate(2).exe";
  Report(f);
  auto tasks = dialogs.MenuTasks();
  ASSERT_EQ(tasks.size(), 2u);  // the self-update download is not listed
  EXPECT_EQ(tasks[0].taskNumber, 3u);
  host.closeOnComplete = true;
  tasks = dialogs.MenuTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(dialogs.Closed(4));
}

// A torrent's task names its folder, and its name is that of the metainfo copy: no file need bear
// it. The balloons name, and open opens, the folder, or the one file a finished torrent of one
// file left there.
TEST(ProgressPlaces, BalloonsAndOpenNameWhereATorrentsFilesAre) {
  morvex::test::TempFolder disk("tray-places");
  struct Case {
    const char* what;
    std::vector<const char*> files;  // in the task's folder "t/"
    const char* kind;
    const char* place;  // below the disk's root
  } cases[] = {
      {"several files", {"a.avi", "sub/b.txt"}, "finished", "t/"},
      {"one file", {"film.avi"}, "finished", "t/film.avi"},
      // The finished report comes just before the file leaves its partial name.
      {"one file about to take its name", {"film.avi.rivlo"}, "finished", "t/film.avi"},
      {"one file in a folder", {"sub/a.avi"}, "finished", "t/"},
      {"nothing yet", {}, "download", "t/"},
      {"one partial file while downloading", {"film.avi.rivlo"}, "download", "t/"},
  };
  uint32_t task = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = disk.Dir() + "case" + std::to_string(task) + "/";
    std::filesystem::create_directories(folder + "t");
    for (const char* f : c.files) {
      std::filesystem::create_directories(std::filesystem::path(folder + "t/" + f).parent_path());
      morvex::test::WriteWholeFile(folder + "t/" + f, "x");
    }
    RecordingHost host;
    ProgressRegistry dialogs(host);
    dialogs.Open(task, false);
    StatusFields f;
    f.task = task;
    f.kind = c.kind;
    f.name = "film";  // the torrent file was film.torrent
    f.path = folder + "t/";
    auto r = StatusReport(f);
    dialogs.Update(r.data(), r.size());
    const std::string place = folder + c.place;
    if (std::string(c.kind) == "finished") {
      ASSERT_EQ(host.balloonTexts.size(), 1u);
      EXPECT_EQ(host.balloonTexts[0], "下载任务完成。\n" + place);
      dialogs.Button(task, kButtonAction);
      dialogs.Button(task, kButtonFolder);
      EXPECT_EQ(host.shell, (std::vector<std::string>{"open " + place, "explore " + folder + "t"}));
      // Closed and opened again from the menu, it still knows its folder.
      dialogs.Button(task, kButtonCancel);
      dialogs.OpenFromMenu(task);
      dialogs.Update(r.data(), r.size());
      dialogs.Button(task, kButtonAction);
      EXPECT_EQ(host.shell.back(), "open " + place);
    } else {
      dialogs.Button(task, kButtonCancel);
      EXPECT_EQ(host.balloonTitles.back(), "取消下载");
      EXPECT_EQ(host.balloonTexts.back(), place);
      dialogs.Open(task + 100, false);
      f.task = task + 100;
      r = StatusReport(f);
      dialogs.Update(r.data(), r.size());
      dialogs.Button(task + 100, kButtonFolder);  // hidden away
      EXPECT_EQ(host.balloonTitles.back(), "文件下载");
      EXPECT_EQ(host.balloonTexts.back(), place);
    }
    ++task;
  }
}

// The records may keep a path in the Windows form (a task the engine re-created after a restart
// reports it so): the user reads it as the platform writes it, in the dialog and in every balloon.
// 乗's second byte in GBK is a '\\', which stays a part of the letter.
TEST_F(ProgressModel, PathsAreShownAsThePlatformWritesThem) {
  StatusFields f;
  f.path = "\\home\\u\\乗车\\Download\\big.bin";
  f.name = "big.bin";
  const std::string shown = "/home/u/乗车/Download/big.bin";
  dialogs.Open(5, false);
  Report(f);
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Look().targetLine), "下载到:        " + shown);
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Folder()), "/home/u/乗车/Download/");
  dialogs.Button(5, kButtonFolder);  // hidden away
  dialogs.OpenFromMenu(5);
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Folder()), "/home/u/乗车/Download/");
  dialogs.SystemClose(5);
  dialogs.OpenFromMenu(5);
  dialogs.Button(5, kButtonCancel);
  f.kind = "finished";
  f.task = 6;
  dialogs.Open(6, false);
  Report(f);
  EXPECT_EQ(host.balloonTitles, (std::vector<std::string>{"文件下载", "文件下载", "取消下载", "下载完成"}));
  EXPECT_EQ(host.balloonTexts, (std::vector<std::string>{shown, shown, shown, "下载任务完成。\n" + shown}));
  // GBK-aware at the ends of a text too: a lead byte with nothing after it stays as it was.
  EXPECT_EQ(PathAsShown("a\\b\\"), "a/b/");
  EXPECT_EQ(PathAsShown(std::string("\\x\x81")), std::string("/x\x81"));
  EXPECT_EQ(PathAsShown(std::string("\x81\\\\")), std::string("\x81\\/"));
}

// The total time of a finished download is how long it ran: the minutes it stood paused are no part
// of it. Paused, its last estimate of the time left is no longer shown.
TEST_F(ProgressModel, TheFinishedLineLeavesOutTheTimePaused) {
  morvex::test::VirtualClockGuard clock;
  dialogs.Open(5, false);
  StatusFields f;
  f.elapsed = 10;
  Report(f);
  f.runState = hawser::status::kShowPaused;
  for (int second = 0; second < 90; ++second) {
    clock.Advance(1000);
    ++f.elapsed;
    Report(f);
  }
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Look().timeLine), "估计剩余时间:  未知(已复制 1.0 MB, 共 2.0 MB)");
  f.runState = hawser::status::kShowRunning;
  for (int second = 0; second < 30; ++second) {
    clock.Advance(1000);
    ++f.elapsed;
    Report(f);
  }
  f.kind = "finished";
  Report(f);
  // 130 s since it began, 90 of them paused.
  EXPECT_EQ(Utf8(dialogs.Dialog(5)->Look().timeLine), "下载:          2.0 MB(总共40秒)");
}

// A second download of a torrent that is here already may finish before its file is in its
// folder: the balloon waits for the file and names it; when nothing comes, it names the folder.
TEST(ProgressPlaces, TheCompletionBalloonWaitsForTheFilesOfAnEmptyFolder) {
  morvex::test::VirtualClockGuard clock;
  morvex::test::TempFolder disk("tray-late-files");
  RecordingHost host;
  ProgressRegistry dialogs(host);
  auto finished = [&](uint32_t task, const std::string& folder) {
    StatusFields f;
    f.task = task;
    f.kind = "finished";
    f.name = "film";
    f.path = folder;
    auto r = StatusReport(f);
    dialogs.Update(r.data(), r.size());
  };
  const std::string late = disk.Dir() + "late/", never = disk.Dir() + "never/";
  std::filesystem::create_directories(never);
  dialogs.Open(1, false);
  dialogs.Open(2, false);
  finished(1, late);  // not even the folder is there yet
  finished(2, never);
  EXPECT_TRUE(host.balloonTexts.empty());
  std::filesystem::create_directories(late);
  morvex::test::WriteWholeFile(late + "film.avi", "x");
  clock.Advance(1000);
  finished(1, late);
  ASSERT_EQ(host.balloonTexts.size(), 1u);
  EXPECT_EQ(host.balloonTexts[0], "下载任务完成。\n" + late + "film.avi");
  clock.Advance(10000);
  finished(2, never);
  ASSERT_EQ(host.balloonTexts.size(), 2u);
  EXPECT_EQ(host.balloonTexts[1], "下载任务完成。\n" + never);
  finished(1, late);
  finished(2, never);
  EXPECT_EQ(host.balloonTitles, (std::vector<std::string>{"下载完成", "下载完成"}));
}

TEST(OwnUpdateDownload, Names) {
  struct Case {
    const char* path;
    bool own;
  } cases[] = {
      {"/opt/rivlo/rivloupdate(2).exe", true},   {"/opt/rivlo/RIVLOUPDATE.GET", true},
      {"/opt/rivlo/rivloupdate.riv", true},      {"/opt/rivlo/rivloupdate.txt", false},
      {"/opt/rivlo/rivloupdate.ex", false},  // 14 characters
      {"/opt/rivlo/rivloupdat.exe", false},      {"/opt/other/rivloupdate.exe", false},
      {"/OPT/RIVLO/rivloupdate.exe", true},      {"/opt/rivlo/rivloupdate(2.exe", false},
      {"/opt/rivlo/sub/rivloupdate.exe", false}, {"\\opt\\rivlo\\rivloupdate.exe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnUpdateDownload(c.path, "/opt/rivlo/"), c.own) << c.path;
}

TEST(OwnUpdateDownload, RemovalSendsTheCommandAndDeletesTheFile) {
  morvex::test::TempFolder folder("tray-update");
  std::string own = folder.Root().string() + "/";
  RecordingHost host;
  host.ownFolder = plat::Utf8ToGbkLossy(own);  // the program folder, as the platform names it
  ProgressRegistry dialogs(host);
  for (const char* name : {"rivloupdate(2).exe", "rivloupdate.txt"}) folder.WriteFile(name, "x");
  dialogs.Open(4, false);
  auto removed = RemovalReport(4, own + "rivloupdate(2).exe");
  dialogs.Close(removed.data(), removed.size());
  EXPECT_FALSE(dialogs.HasEntry(4));
  ASSERT_EQ(host.commands.size(), 1u);
  EXPECT_EQ(hawser::GetLE32(host.commands[0].data() + 8), 5u);
  EXPECT_FALSE(std::filesystem::exists(folder.Path("rivloupdate(2).exe")));
  auto other = RemovalReport(6, own + "rivloupdate.txt");
  dialogs.Close(other.data(), other.size());
  EXPECT_EQ(host.commands.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder.Path("rivloupdate.txt")));
}

}  // namespace
}  // namespace perchlight
