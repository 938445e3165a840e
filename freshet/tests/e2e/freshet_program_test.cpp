// Freshet as a program, in real time: the hand-over from a reader, and under Xvfb the hot key
// (pressed with xdotool) and the message box of a missing settings file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string_view>

#include "freshet/ApplyLock.h"
#include "freshet/MainForm.h"
#include "freshet/UpdateStaging.h"
#include "freshet/UpdateThread.h"
#include "freshet/tests/freshet_test_util.h"
#include "platform/codepage.h"
#include "platform/sync.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

extern char** environ;

namespace freshet::test {
namespace {

// A child process of the test, killed when the test ends without it.
class Child {
 public:
  // `extraEnv`: changes to the test's environment: "NAME=value" sets NAME, "NAME" drops it.
  Child(const std::vector<std::string>& argv, const std::string& outputFile = "",
        const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      const bool changed = std::any_of(extraEnv.begin(), extraEnv.end(),
                                       [&](const std::string& x) { return nameOf(x) == nameOf(*e); });
      if (!changed) env.push_back(*e);
    }
    for (const auto& e : extraEnv)
      if (e.find('=') != std::string::npos) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!outputFile.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // Waits (real time, bounded) for the end; the exit code, -1 when it did not end.
  int WaitExit() {
    if (!Eventually([&] { return !Running(); })) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  bool Running() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Waits (real time, bounded) until it has stopped itself; false when it ended or went on.
  bool WaitStopped() {
    bool stopped = false;
    Eventually([&] {
      int status = 0;
      if (exited_ || waitpid(pid_, &status, WNOHANG | WUNTRACED) != pid_) return exited_;
      stopped = WIFSTOPPED(status);
      if (!stopped) {
        exited_ = true;
        status_ = status;
      }
      return true;
    });
    return stopped;
  }
  void Signal(int signal) const { kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

class FreshetProgramTest : public FreshetSandbox {
 protected:
  std::unique_ptr<Child> StartFreshet() {
    auto freshet =
        std::make_unique<Child>(std::vector<std::string>{FRESHET_PROGRAM}, Bin("freshet-output.txt"));
    EXPECT_TRUE(freshet->Started());
    // Up as soon as its event exists.
    EXPECT_TRUE(Eventually(
        [] { return plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName) != nullptr; }));
    return freshet;
  }
  std::string Output() const {
    return Exists("bin/freshet-output.txt") ? Read("bin/freshet-output.txt") : "";
  }
  // The environment of an applier started in another session: its own XDG_RUNTIME_DIR.
  std::vector<std::string> OtherSession() const {
    const fs::path runtime = box_.Path("other-session");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return {"MORVEX_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + runtime.string()};
  }
  // The named objects of that session.
  std::string OtherSessionObjects() const { return box_.Path("other-session/morvex").string(); }
  // The hand-over event of the appliers of a session: the test's own, or the one whose named
  // objects are in `objects`.
  static plat::HANDLE PaperEvent(const std::string& objects = "") {
    const char* own = getenv("MORVEX_RUNTIME_DIR");
    const std::string ownDir = own ? own : "";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only the test's own thread reads it meanwhile
    if (!objects.empty()) setenv("MORVEX_RUNTIME_DIR", objects.c_str(), 1);
    plat::HANDLE event = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
    if (!objects.empty()) setenv("MORVEX_RUNTIME_DIR", ownDir.c_str(), 1);
    return event;
  }
  // The reader's side of the hand-over, to the applier of that session.
  static void HandOver(const std::string& objects = "") {
    plat::HANDLE event;
    ASSERT_TRUE(Eventually([&] { return (event = PaperEvent(objects)) != nullptr; }));
    plat::SetEvent(event);
  }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> StallAt(const std::string& point) const {
    return {std::string("LD_PRELOAD=") + FRESHET_STALL_AFTER, "FRESHET_STALL_AFTER=" + point};
  }
};

TEST_F(FreshetProgramTest, HandOverFromARunningReader) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  InstallReader("1");
  const uint32_t reader = StartReaderByHand();
  ASSERT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  auto freshet = StartFreshet();

  // The reader's side: downloads, the list, the event, and its own end.
  Write("bin/updFileTmp/version.txt", "2\n");
  MakeZip("bin/updFileTmp/skin.zip", {{"skin/a.png", "new a"}});
  WriteList({Line("version.txt"), Line("skin.zip")});
  plat::HANDLE event = plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName);
  ASSERT_TRUE(event);
  plat::SetEvent(event);
  plat::TerminateProcess(reader, 0);

  EXPECT_EQ(freshet->WaitExit(), 0) << Output();
  EXPECT_EQ(Read("bin/skin/a.png"), "new a");
  EXPECT_FALSE(Exists("bin/updFileTmp"));
  ASSERT_EQ(ReaderStarts().size(), 2u);
  EXPECT_EQ(ReaderStarts()[1].substr(ReaderStarts()[1].find(' ') + 1), "2");
  EXPECT_TRUE(IsReaderRunning(ProgramDir()));
}

// A power cut must not leave an update marked complete whose files are not on disk: every file
// moved in, and every folder that took a new entry, is synced after the moves and before the
// journal says COMPLETE. Followed through a preloaded trace of the applier's renames and syncs.
TEST_F(FreshetProgramTest, UpdateIsOnDiskBeforeItIsMarkedComplete) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  Write("bin/Keelson.dll", "old keelson");
  Write("bin/skin/main.png", "old skin");
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  MakeZip("bin/updFileTmp/skin.zip",
          {{"Lanyard.dll", "new lanyard"}, {"skin/main.png", "new skin"}, {"skin/new/deep.png", "deep"}});
  WriteList({Line("Keelson.dll"), Line("skin.zip")});
  const fs::path tracePath = box_.Path("sync-trace.txt");
  Child freshet(
      {FRESHET_PROGRAM}, Bin("freshet-output.txt"),
      {std::string("LD_PRELOAD=") + FRESHET_SYNC_TRACE, "FRESHET_TRACE_FILE=" + tracePath.string()});
  ASSERT_TRUE(freshet.Started());
  ASSERT_TRUE(
      Eventually([] { return plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName) != nullptr; }));
  plat::SetEvent(plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName));
  ASSERT_EQ(freshet.WaitExit(), 0) << Output();
  ASSERT_EQ(Read("bin/skin/new/deep.png"), "deep") << Log();

  std::vector<std::string> trace;
  {
    std::ifstream in(tracePath);
    for (std::string line; std::getline(in, line);) trace.push_back(line);
  }
  const auto complete = std::find(trace.begin(), trace.end(), "complete");
  std::string printed;
  for (const auto& line : trace) printed += line + "\n";
  ASSERT_NE(complete, trace.end()) << "the journal was never marked complete:\n" << printed << Log();
  // The last move into the program folder (not within the staging folder).
  const std::string bin = box_.ProgramDir().string() + "/";
  auto lastMove = trace.end();
  for (auto it = trace.begin(); it != complete; ++it)
    if (it->starts_with("rename ") && it->find("\t" + bin) != std::string::npos &&
        it->find("\t" + bin + kStagingFolderName) == std::string::npos)
      lastMove = it;
  ASSERT_NE(lastMove, trace.end()) << "nothing was moved in";
  auto syncOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return "sync " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  // A file's data may go to disk before or after its move; a folder's new entries only after.
  for (const char* file : {"Keelson.dll", "Lanyard.dll", "skin/main.png", "skin/new/deep.png"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(std::find(trace.begin(), complete, syncOf(Bin(file))), complete);
  }
  for (const char* folder : {".", "skin", "skin/new"}) {
    SCOPED_TRACE(folder);
    EXPECT_NE(std::find(lastMove, complete, syncOf(Bin(folder))), complete);
  }
}

// One applier stalls half-way through an update, and a second starts meanwhile: the second
// leaves the install alone until the first is done, or until it has died, and then puts back
// what the dead one moved in. The install ends whole new or whole old, and the new versions are
// recorded only when it is whole new. The second may run in another session (another runtime
// folder): the install is still the same one.
struct SecondApplierCase {
  const char* name;
  const char* stallAfter;  // the first stalls there: "unpacked <n>" or "moved <n>" files
  bool firstDies;          // killed while stalled, else it goes on
  bool otherSession;       // the second has a runtime folder of its own
};

class SecondApplierTest : public FreshetProgramTest, public ::testing::WithParamInterface<SecondApplierCase> {
 protected:
  static constexpr const char* kOldVersions =
      "[VerDisp]\r\nModeuls=1\r\nModuleName_1=skin.zip\r\nVerNo_1=1\r\n";
  static constexpr const char* kNewVersions =
      "[VerDisp]\r\nModeuls=1\r\nModuleName_1=skin.zip\r\nVerNo_1=2\r\n";

  // The program folder as it stands, the staging folder included, without the logs and the
  // stand-in reader.
  Tree Everything() const {
    Tree tree = Listing(Bin());
    std::erase_if(tree, [](const auto& entry) {
      return entry.first == "Freshet.log" || entry.first == "Nuvel" || entry.first == kApplyLockName ||
             entry.first.starts_with("freshet-output");
    });
    return tree;
  }
};

TEST_P(SecondApplierTest, LeavesTheInstallToTheFirstAndItEndsWholeNewOrWholeOld) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  InstallReader("1");
  // A skin folder whose files the update all replaces, and as many it adds in a new folder.
  Tree update;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    Write("bin/skin/" + n + ".png", "old " + n);
    update["skin/" + n + ".png"] = "new " + n;
    update["skin/added/" + n + ".png"] = "added " + n;
  }
  Write("bin/Keelson.dll", "old keelson");
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  Write("bin/updFileTmp/UpdVer10.ini", kOldVersions);
  Write("bin/updFileTmp/UpdVer10.new", kNewVersions);
  MakeZip("bin/updFileTmp/skin.zip", {update.begin(), update.end()});
  WriteList({Line("Keelson.dll"), Line("skin.zip")});
  const Tree before = Install(Bin());
  Tree whole = before;
  for (const auto& [name, content] : update) whole[name] = content;
  whole["Keelson.dll"] = "new keelson";
  whole["skin/added"] = "/";
  Tree downloads = Listing(Bin("updFileTmp"));
  downloads.erase("UpdVer10.new");

  // The first is handed the update and stalls half-way through its 200 files unpacked or its
  // 201 files moved in.
  Child first({FRESHET_PROGRAM}, Bin("freshet-output-first.txt"),
              {std::string("LD_PRELOAD=") + FRESHET_STALL_AFTER,
               std::string("FRESHET_STALL_AFTER=") + GetParam().stallAfter});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(
      Eventually([] { return plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName) != nullptr; }));
  plat::SetEvent(plat::OpenEvent(plat::EVENT_ALL_ACCESS, FALSE, kPaperEventName));
  ASSERT_TRUE(first.WaitStopped()) << Log();
  const Tree halfWay = Everything();
  if (std::string_view(GetParam().stallAfter).starts_with("moved")) {
    ASSERT_NE(Install(Bin()), before);
  }
  ASSERT_NE(Install(Bin()), whole);

  Child second({FRESHET_PROGRAM}, Bin("freshet-output-second.txt"),
               GetParam().otherSession ? OtherSession() : std::vector<std::string>{});
  ASSERT_TRUE(second.Started());
  EXPECT_TRUE(Eventually([&] { return Count("another applier is at work") == 1; })) << Log();
  EXPECT_EQ(Everything(), halfWay) << "the second leaves the install alone";

  if (GetParam().firstDies) {
    first.Signal(SIGKILL);
    EXPECT_EQ(first.WaitExit(), 128 + SIGKILL);
    // Done once the versions the update would have recorded are gone too.
    EXPECT_TRUE(Eventually([&] {
      return Count("was undone") == 1 && !Exists("bin/updFileTmp/UpdVer10.new");
    })) << Log();
    EXPECT_EQ(Install(Bin()), before);
    EXPECT_EQ(Listing(Bin("updFileTmp")), downloads) << "the update is fetched again";
    EXPECT_TRUE(Exists("bin/exchangeUpd.txt"));
    EXPECT_EQ(Count("Update: applied"), 0u) << Log();
  } else {
    first.Signal(SIGCONT);
    EXPECT_EQ(first.WaitExit(), 0) << Read("bin/freshet-output-first.txt");
    EXPECT_TRUE(Eventually([&] { return Count("the other applier is done") == 1; })) << Log();
    EXPECT_EQ(Install(Bin()), whole);
    EXPECT_EQ(Listing(Bin("updFileTmp")), (Tree{{"UpdVer10.ini", kNewVersions}}));
    EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
    EXPECT_EQ(Count("Update: applied"), 1u) << Log();
    EXPECT_EQ(Count("was undone"), 0u) << Log();
  }
  EXPECT_FALSE(Exists(std::string("bin/") + kStagingFolderName));
  EXPECT_TRUE(second.Running()) << "the second stays, for the hot key and the next update";
}

INSTANTIATE_TEST_SUITE_P(
    Appliers, SecondApplierTest,
    ::testing::Values(SecondApplierCase{"FirstGoesOnUnpacking", "unpacked 100", false, false},
                      SecondApplierCase{"FirstGoesOnMovingIn", "moved 100", false, false},
                      SecondApplierCase{"FirstDiesMovingIn", "moved 100", true, false},
                      SecondApplierCase{"OtherSessionFirstGoesOnMovingIn", "moved 100", false, true},
                      SecondApplierCase{"OtherSessionFirstDiesMovingIn", "moved 100", true, true}),
    [](const ::testing::TestParamInfo<SecondApplierCase>& info) { return std::string(info.param.name); });

// Two appliers of one install, each in a session of its own, are handed the update together. The
// first to take the install's lock applies it and stalls before it starts the reader; the second
// waits at the lock meanwhile, then finds the update applied and the reader started. One reader
// runs after them, not two. Both are past their start-up checks before either is handed the
// update, so the second's wait at the lock is the one at the update.
TEST_F(FreshetProgramTest, TwoAppliersFinishingTogetherStartOneReader) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  InstallReader("1");
  Write("bin/updFileTmp/version.txt", "2\n");
  WriteList({Line("version.txt")});
  Child first({FRESHET_PROGRAM}, Bin("freshet-output-first.txt"), StallAt("starting 1"));
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(Eventually([&] { return Count("waiting for the reader's hand-over") == 1; })) << Log();
  Child second({FRESHET_PROGRAM}, Bin("freshet-output-second.txt"), OtherSession());
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(Eventually([&] { return Count("waiting for the reader's hand-over") == 2; })) << Log();

  HandOver();
  ASSERT_TRUE(first.WaitStopped()) << Log();
  ASSERT_EQ(Read("bin/version.txt"), "2\n") << "stalled once the update is in";
  HandOver(OtherSessionObjects());
  ASSERT_TRUE(Eventually([&] { return Count("another applier is at work") == 1; })) << Log();
  EXPECT_TRUE(ReaderStarts().empty());
  first.Signal(SIGCONT);

  EXPECT_EQ(first.WaitExit(), 0) << Read("bin/freshet-output-first.txt");
  EXPECT_EQ(second.WaitExit(), 0) << Read("bin/freshet-output-second.txt");
  ASSERT_EQ(ReaderStarts().size(), 1u) << Log();
  EXPECT_EQ(ReaderStarts()[0].substr(ReaderStarts()[0].find(' ') + 1), "2");
  EXPECT_TRUE(IsReaderRunning(ProgramDir()));
  EXPECT_EQ(Count("Update: applied"), 1u) << Log();
  EXPECT_EQ(Count("a running reader is left alone"), 1u) << Log();
  EXPECT_EQ(Count("the reader did not end"), 0u) << Log();
}

// Two sessions' appliers handed the same update some seconds apart: the first applies it and
// starts the reader, and has quit when the second is handed it. The second finds the update
// applied: the reader the first started keeps running, and none is started beside it.
TEST_F(FreshetProgramTest, ApplierHandedAnUpdateAppliedAlreadyLeavesTheReaderRunning) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  InstallReader("1");
  Write("bin/updFileTmp/version.txt", "2\n");
  WriteList({Line("version.txt")});
  Child first({FRESHET_PROGRAM}, Bin("freshet-output-first.txt"));
  Child second({FRESHET_PROGRAM}, Bin("freshet-output-second.txt"), OtherSession());
  ASSERT_TRUE(first.Started() && second.Started());
  ASSERT_TRUE(Eventually([&] { return Count("waiting for the reader's hand-over") == 2; })) << Log();

  HandOver();
  EXPECT_EQ(first.WaitExit(), 0) << Read("bin/freshet-output-first.txt");
  ASSERT_EQ(ReaderStarts().size(), 1u) << Log();
  const std::vector<uint32_t> reader = ProcessesOfProgram(ProgramDir() + "Nuvel");
  ASSERT_EQ(reader.size(), 1u);
  HandOver(OtherSessionObjects());
  EXPECT_EQ(second.WaitExit(), 0) << Read("bin/freshet-output-second.txt");

  EXPECT_EQ(ReaderStarts().size(), 1u) << Log();
  EXPECT_EQ(ProcessesOfProgram(ProgramDir() + "Nuvel"), reader) << "the reader the first started";
  EXPECT_EQ(Read("bin/version.txt"), "2\n");
  EXPECT_EQ(Count("Update: applied"), 1u) << Log();
  EXPECT_EQ(Count("a running reader is left alone"), 1u) << Log();
  EXPECT_EQ(Count("the reader did not end"), 0u) << Log();
}

// An applier is killed once its update is complete, with the first of its three downloads
// deleted by its clean-up. The next applier recognises the update as done and cleans up after it,
// whether it was handed the same update and waited at the install's lock, or starts afterwards.
struct CleanUpCutShortCase {
  const char* name;
  bool secondHandedOverToo;
};

class CleanUpCutShortTest : public FreshetProgramTest,
                            public ::testing::WithParamInterface<CleanUpCutShortCase> {};

TEST_P(CleanUpCutShortTest, NextApplierFinishesIt) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  unsetenv("DISPLAY");
  const std::string newVersions = "[VerDisp]\r\nModeuls=1\r\nModuleName_1=Keelson.dll\r\nVerNo_1=2\r\n";
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+VK_F9\r\n");
  InstallReader("1");
  Write("bin/Keelson.dll", "old keelson");
  Write("bin/Lanyard.dll", "old lanyard");
  Write("bin/updFileTmp/UpdVer10.ini", "[VerDisp]\r\nModeuls=1\r\nModuleName_1=Keelson.dll\r\nVerNo_1=1\r\n");
  Write("bin/updFileTmp/UpdVer10.new", newVersions);
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  Write("bin/updFileTmp/Lanyard.dll", "new lanyard");
  MakeZip("bin/updFileTmp/skin.zip", {{"skin/a.png", "new a"}});
  WriteList({Line("Keelson.dll"), Line("Lanyard.dll"), Line("skin.zip")});
  Tree whole = Install(Bin());
  whole["Keelson.dll"] = "new keelson";
  whole["Lanyard.dll"] = "new lanyard";
  whole["skin"] = "/";
  whole["skin/a.png"] = "new a";

  Child first({FRESHET_PROGRAM}, Bin("freshet-output-first.txt"), StallAt("deleted 1"));
  std::unique_ptr<Child> second;
  auto startSecond = [&] {
    second = std::make_unique<Child>(std::vector<std::string>{FRESHET_PROGRAM},
                                     Bin("freshet-output-second.txt"), OtherSession());
    ASSERT_TRUE(second->Started());
    ASSERT_TRUE(Eventually([&] { return PaperEvent(OtherSessionObjects()) != nullptr; }));
  };
  // Handed the update too, it must be waiting before the first holds the lock.
  if (GetParam().secondHandedOverToo) startSecond();
  HandOver();
  ASSERT_TRUE(first.WaitStopped()) << Log();
  ASSERT_FALSE(Exists("bin/updFileTmp/Keelson.dll"));
  ASSERT_TRUE(Exists("bin/exchangeUpd.txt"));
  ASSERT_EQ(Install(Bin()), whole);
  if (GetParam().secondHandedOverToo) {
    HandOver(OtherSessionObjects());
    ASSERT_TRUE(Eventually([&] { return Count("another applier is at work") == 1; })) << Log();
  }
  first.Signal(SIGKILL);
  EXPECT_EQ(first.WaitExit(), 128 + SIGKILL);

  if (GetParam().secondHandedOverToo) {
    EXPECT_EQ(second->WaitExit(), 0) << Read("bin/freshet-output-second.txt");
    EXPECT_EQ(Count("Update: applied"), 1u) << Log();
    EXPECT_EQ(ReaderStarts().size(), 1u);
  } else {
    startSecond();
    EXPECT_TRUE(Eventually([&] { return !Exists(std::string("bin/") + kStagingFolderName); })) << Log();
  }
  EXPECT_EQ(Install(Bin()), whole);
  EXPECT_EQ(Listing(Bin("updFileTmp")), (Tree{{"UpdVer10.ini", newVersions}}));
  EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
  EXPECT_FALSE(Exists(std::string("bin/") + kStagingFolderName));
  EXPECT_EQ(Count("after all its files were in is finished"), 1u) << Log();
  EXPECT_EQ(Count("is not there"), 0u) << Log();
  EXPECT_EQ(Count("Update: failed"), 0u) << Log();
}

INSTANTIATE_TEST_SUITE_P(Appliers, CleanUpCutShortTest,
                         ::testing::Values(CleanUpCutShortCase{"SecondWaitsAtTheLock", true},
                                           CleanUpCutShortCase{"SecondStartsAfterwards", false}),
                         [](const ::testing::TestParamInfo<CleanUpCutShortCase>& info) {
                           return std::string(info.param.name);
                         });

// An X server of the test's own; the test is skipped where Xvfb or xdotool is missing.
class FreshetUnderXvfbTest : public FreshetProgramTest {
 protected:
  void SetUp() override {
    FreshetProgramTest::SetUp();
    if (!xvfb_.Running() || !morvex::test::XvfbDisplay::ProgramInstalled("xdotool")) {
      GTEST_SKIP() << "needs Xvfb and xdotool";
    }
    display_ = xvfb_.Display();
  }

  bool Press(const std::string& keys) { return Shell("xdotool key " + keys); }
  // Presses until the reader runs (the applier registers its key at its first ticks).
  bool PressUntilReaderRuns(const std::string& keys) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (!Press(keys)) return false;
      const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < wait) {
        if (IsReaderRunning(ProgramDir())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  }

  morvex::test::XvfbDisplay xvfb_;
  std::string display_;
};

TEST_F(FreshetUnderXvfbTest, HotKeyStartsAndEndsTheReader) {
  // Ctrl+Alt+VK_F5 registers Alt+F5 only.
  Write("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Ctrl+Alt+VK_F5\r\n");
  InstallReader("1");
  auto freshet = StartFreshet();
  ASSERT_TRUE(PressUntilReaderRuns("alt+F5")) << Log();
  EXPECT_TRUE(Eventually([&] { return ReaderStarts().size() == 1; }));
  ASSERT_TRUE(Press("alt+F5"));
  EXPECT_TRUE(Eventually([&] { return !IsReaderRunning(ProgramDir()); }));
  // With CapsLock on, the same key still toggles.
  ASSERT_TRUE(Press("Caps_Lock"));
  ASSERT_TRUE(PressUntilReaderRuns("alt+F5"));
  EXPECT_TRUE(Eventually([&] { return ReaderStarts().size() == 2; }));
  EXPECT_TRUE(freshet->Running());
}

// Each form a user may write works as written; a text that is no shortcut gives the default
// Alt+F9 and a line in the log.
TEST_F(FreshetUnderXvfbTest, HotKeyTextsInEveryForm) {
  const struct {
    const char* setting;
    const char* press;
    bool logged;
  } cases[] = {
      {"Alt+F9", "alt+F9", false},           // as the program ships it
      {"Ctrl+F8", "ctrl+F8", false},         // a user's own
      {"shift + vk_f7", "shift+F7", false},  // the older form, any case
      {"Alt+Q9", "alt+F9", true},            // no shortcut
  };
  InstallReader("1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Write("bin/Morvex.ini", std::string("[KEYBOARD]\r\nCLOSE_OPEN=") + c.setting + "\r\n");
    Write("bin/Freshet.log", "");
    {
      auto freshet = StartFreshet();
      EXPECT_TRUE(PressUntilReaderRuns(c.press)) << Log();
      EXPECT_EQ(Log().find("is not a shortcut") != std::string::npos, c.logged) << Log();
    }
    StopPaper(ProgramDir());
    ASSERT_TRUE(Eventually([&] { return !IsReaderRunning(ProgramDir()); }));
  }
}

// Holds Alt+F9 (all lock variants) on the root window as another program would.
class KeyHolder {
 public:
  explicit KeyHolder(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        conn_,
        xcb_get_keyboard_mapping(conn_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map); ++i)
      if (syms[i] == 0xffc6) {  // F9
        keycode_ = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
        break;
      }
    free(map);
    for (int extra :
         {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)})
      xcb_grab_key(conn_, 1, root_, static_cast<uint16_t>(XCB_MOD_MASK_1 | extra), keycode_,
                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // grabs in place
  }
  ~KeyHolder() { xcb_disconnect(conn_); }
  // Whether a press of the held key reached this client.
  bool GotPress() {
    return Eventually([&] {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        const bool press = (ev->response_type & 0x7f) == XCB_KEY_PRESS;
        free(ev);
        if (press) return true;
      }
      return false;
    });
  }
  void Release() {
    xcb_ungrab_key(conn_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
    xcb_flush(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_keycode_t keycode_ = 0;
};

TEST_F(FreshetUnderXvfbTest, KeyHeldByAnotherClientIsRetriedUntilFree) {
  Write("bin/Morvex.ini", "[CFGSYSTEM]\r\nTRACELEVEL=4\r\n");  // no KEYBOARD section: Alt+F9
  InstallReader("1");
  KeyHolder holder(display_);
  auto freshet = StartFreshet();
  ASSERT_TRUE(Eventually([&] { return Log().find("Hot key refused") != std::string::npos; })) << Log();
  ASSERT_TRUE(Press("alt+F9"));
  EXPECT_TRUE(holder.GotPress()) << "the holder keeps the key";
  EXPECT_TRUE(ReaderStarts().empty());
  holder.Release();
  EXPECT_TRUE(PressUntilReaderRuns("alt+F9")) << Log();
  EXPECT_NE(Log().find("Hot key registered"), std::string::npos);
}

TEST_F(FreshetUnderXvfbTest, MissingSettingsShowsTheMessageBox) {
  // The toolkit's own caches are no concern of this test.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test sets its environment before it starts threads
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  auto freshet =
      std::make_unique<Child>(std::vector<std::string>{FRESHET_PROGRAM}, Bin("freshet-output.txt"));
  ASSERT_TRUE(freshet->Started());
  // The dialog, found by its caption once it is on the screen.
  ASSERT_TRUE(Shell("timeout 30 xdotool search --sync --onlyvisible --name '^Freshet$' >/dev/null"))
      << Output();
  if (const char* shot = getenv("FRESHET_SCREENSHOT")) Shell(std::string("xwd -root -silent > ") + shot);
  EXPECT_TRUE(freshet->Running()) << "the program waits for the answer";
  // Focused and answered with Enter; again should a press come before the dialog took it.
  for (int attempt = 0; attempt < 10 && freshet->Running(); ++attempt) {
    Shell("xdotool search --onlyvisible --name '^Freshet$' windowfocus --sync key Return >/dev/null 2>&1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (freshet->Running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(freshet->WaitExit(), 1) << Output();
  EXPECT_NE(Log().find(plat::Utf8ToGbkLossy(kConfigErrorText)), std::string::npos);
}

}  // namespace
}  // namespace freshet::test
