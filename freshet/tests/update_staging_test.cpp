// An update goes in whole or not at all: whatever stops it (a folder where a file goes, a
// damaged archive beside a good file, a full disk, a kill half-way through the moves, a file
// changed by something else while the update goes in), the program folder ends byte for byte as
// it was, the update files stay and the module versions stay the old ones, so the reader fetches
// the update again.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "freshet/UpdateList.h"
#include "freshet/UpdateStaging.h"
#include "freshet/tests/freshet_test_util.h"
#include "testing/test_files.h"

namespace freshet::test {
namespace {

class UpdateStagingTest : public FreshetSandbox {
 protected:
  // An install with a program, a skin folder and recorded versions; the reader's side of an
  // update: the downloads, the list and the versions it will record once the update is in.
  void ArrangeInstall() {
    Write("bin/Keelson.dll", "old keelson");
    fs::permissions(Bin("Keelson.dll"), fs::perms(0755), fs::perm_options::replace);
    Write("bin/Lanyard.dll", "old lanyard");
    Write("bin/skin/main.png", "old skin");
    Write("bin/skin/keep.png", "untouched");
    Write("bin/updFileTmp/UpdVer10.ini",
          "[VerDisp]\r\nModeuls=1\r\nModuleName_1=Keelson.dll\r\nVerNo_1=1.0\r\n");
    Write("bin/updFileTmp/UpdVer10.new",
          "[VerDisp]\r\nModeuls=1\r\nModuleName_1=Keelson.dll\r\nVerNo_1=2.0\r\n");
  }
  // Four files to move in: three replaced, one added in a new folder.
  void ArrangeFourMoves() {
    Write("bin/updFileTmp/Keelson.dll", "new keelson");
    MakeZip("bin/updFileTmp/skin.zip",
            {{"Lanyard.dll", "new lanyard"}, {"skin/main.png", "new skin"}, {"skin/new/deep.png", "new"}});
    WriteList({Line("Keelson.dll"), Line("skin.zip")});
  }
  void RememberBefore() {
    installBefore_ = Install(Bin());
    downloadsBefore_ = Listing(Bin("updFileTmp"));
    downloadsBefore_.erase("UpdVer10.new");
    listBefore_ = Read("bin/exchangeUpd.txt");
  }
  void ExpectNothingApplied() const {
    EXPECT_EQ(Install(Bin()), installBefore_);
    Tree downloads = Listing(Bin("updFileTmp"));
    EXPECT_FALSE(downloads.contains("UpdVer10.new")) << "the new versions are not recorded";
    downloads.erase("UpdVer10.new");
    EXPECT_EQ(downloads, downloadsBefore_) << "the update files are kept, the versions the old ones";
    EXPECT_EQ(Read("bin/exchangeUpd.txt"), listBefore_);
    EXPECT_FALSE(Exists(std::string("bin/") + kStagingFolderName));
  }

  Tree installBefore_, downloadsBefore_;
  std::string listBefore_;
};

// Runs `body` in a child process and returns how it ended: its exit code, or 128 + signal.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class UpdateFailureTest;
struct FailureCase {
  const char* name;
  std::function<void(UpdateFailureTest&)> arrange;
  enum { InProcess, FullDisk, KilledHalfWay } how;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class UpdateFailureTest : public UpdateStagingTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  // For the cases' own arrangements.
  using UpdateStagingTest::ArrangeFourMoves;
  using UpdateStagingTest::Bin;
  using UpdateStagingTest::Line;
  using UpdateStagingTest::MakeZip;
  using UpdateStagingTest::Read;
  using UpdateStagingTest::Write;
  using UpdateStagingTest::WriteList;

  // Runs after each file moved in, with its number (from 1): something else at work on the
  // program folder meanwhile.
  std::function<void(int)> duringMoves;
};

TEST_P(UpdateFailureTest, LeavesTheInstallAsItWasAndTheUpdateToFetchAgain) {
  ArrangeInstall();
  GetParam().arrange(*this);
  RememberBefore();

  switch (GetParam().how) {
    case FailureCase::InProcess: {
      int moves = 0;
      EXPECT_EQ(ApplyUpdateList(ProgramDir(),
                                [&] {
                                  if (duringMoves) duringMoves(++moves);
                                }),
                TApplyResult::Failed)
          << Log();
      break;
    }
    case FailureCase::FullDisk: {
      ASSERT_EQ(geteuid(), 0u) << "a small disk of its own needs root";
      // The program folder on a disk that holds it and the downloads, but not the update
      // unpacked; mounted in a mount namespace of the child's own, its result copied out.
      const fs::path after = box_.Path("after");
      const int code = InChild([&] {
        const fs::path aside = box_.Path("aside");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return 10;
        if (!Shell("cp -a " + Quote(Bin()) + " " + Quote(aside))) return 11;
        if (mount("small", Bin().c_str(), "tmpfs", 0, "size=256k") != 0) return 12;
        if (!Shell("cp -a " + Quote(aside) + "/. " + Quote(Bin()))) return 13;
        const TApplyResult result = ApplyUpdateList(ProgramDir());
        if (!Shell("cp -a " + Quote(Bin()) + " " + Quote(after))) return 14;
        return result == TApplyResult::Failed ? 0 : 20;
      });
      const std::string log = Log();  // the child wrote it through the descriptor it inherited
      ASSERT_EQ(code, 0) << log;
      EXPECT_NE(log.find("big.bmp"), std::string::npos) << "the disk filled on the large file: " << log;
      fs::remove_all(Bin());
      fs::rename(after, Bin());
      break;
    }
    case FailureCase::KilledHalfWay: {
      int moves = 0;
      const int code = InChild([&] {
        ApplyUpdateList(ProgramDir(), [&] {
          if (++moves == 2) raise(SIGKILL);
        });
        return 0;
      });
      ASSERT_EQ(code, 128 + SIGKILL);
      EXPECT_NE(Install(Bin()), installBefore_) << "killed with two files in";
      // The applier's next start puts the install back before anything else.
      const uint32_t freshet = plat::CreateProcess(FRESHET_PROGRAM, "Freshet", ProgramDir());
      ASSERT_NE(freshet, 0u);
      // Done once the versions the update would have recorded are gone too.
      EXPECT_TRUE(Eventually([&] {
        return Log().find("was undone") != std::string::npos && !Exists("bin/updFileTmp/UpdVer10.new");
      })) << Log();
      plat::TerminateProcess(freshet, 0);
      break;
    }
  }
  ExpectNothingApplied();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateFailureTest,
    ::testing::Values(
        // A folder where a file of the archive goes: found after two files went in.
        FailureCase{"FileFolderClash",
                    [](UpdateFailureTest& f) {
                      f.Write("bin/updFileTmp/Keelson.dll", "new keelson");
                      f.Write("bin/readme.txt/old.txt", "a folder by the name of a file");
                      f.MakeZip("bin/updFileTmp/skin.zip", {{"Lanyard.dll", "new lanyard"},
                                                            {"readme.txt", "read me"},
                                                            {"skin/main.png", "new skin"},
                                                            {"skin/new.png", "new"},
                                                            {"zz.txt", "last"}});
                      f.WriteList({f.Line("Keelson.dll"), f.Line("skin.zip")});
                    },
                    FailureCase::InProcess},
        // The plain file is fine, the archive beside it damaged.
        FailureCase{"DamagedArchiveBesideAPlainFile",
                    [](UpdateFailureTest& f) {
                      f.Write("bin/updFileTmp/Keelson.dll", "new keelson");
                      f.MakeZip(
                          "bin/updFileTmp/docs.zip",
                          {{"docs/first.txt", "new first"}, {"docs/second.txt", "SECOND-ENTRY-CONTENT"}},
                          "-q -r -0");
                      std::string zip = f.Read("bin/updFileTmp/docs.zip");
                      zip[zip.find("SECOND-ENTRY-CONTENT")] = 'X';
                      f.Write("bin/updFileTmp/docs.zip", zip);
                      f.WriteList({f.Line("Keelson.dll"), f.Line("docs.zip")});
                    },
                    FailureCase::InProcess},
        // A small archive of a large file: the disk fills while it is unpacked.
        FailureCase{"FullDisk",
                    [](UpdateFailureTest& f) {
                      f.Write("bin/updFileTmp/Keelson.dll", "new keelson");
                      f.MakeZip("bin/updFileTmp/skin.zip",
                                {{"skin/main.png", "new skin"}, {"skin/big.bmp", std::string(1 << 20, 'b')}});
                      f.WriteList({f.Line("Keelson.dll"), f.Line("skin.zip")});
                    },
                    FailureCase::FullDisk},
        // Once the last file is in, an old one is put back over its new version, as an undo
        // run by a second applier did.
        FailureCase{"OldFilePutBackUnderIt",
                    [](UpdateFailureTest& f) {
                      f.ArrangeFourMoves();
                      f.duringMoves = [&f](int move) {
                        if (move == 4)
                          fs::rename(f.Bin(kStagingFolderName) / "old" / "Keelson.dll", f.Bin("Keelson.dll"));
                      };
                    },
                    FailureCase::InProcess},
        // Once the last file is in, an added one is removed again.
        FailureCase{"AddedFileRemovedUnderIt",
                    [](UpdateFailureTest& f) {
                      f.ArrangeFourMoves();
                      f.duringMoves = [&f](int move) {
                        if (move == 4) fs::remove(f.Bin("skin/new/deep.png"));
                      };
                    },
                    FailureCase::InProcess},
        // Killed between the second and the third file, then the applier starts again.
        FailureCase{"KilledBetweenTwoMoves", [](UpdateFailureTest& f) { f.ArrangeFourMoves(); },
                    FailureCase::KilledHalfWay}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateStagingTest, WholeUpdateEndsAsTheNewFilesAndRecordsTheVersions) {
  ArrangeInstall();
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  MakeZip("bin/updFileTmp/skin.zip", {{"Lanyard.dll", "new lanyard"},
                                      {"skin/main.png", "new skin"},
                                      {"skin/new/deep.png", "deep"},
                                      {"readme.txt", "read me"}});
  WriteList({Line("Keelson.dll"), Line("skin.zip")});
  const std::string versions = Read("bin/updFileTmp/UpdVer10.new");

  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();

  const Tree expected = {{"Keelson.dll", "new keelson"},
                         {"Lanyard.dll", "new lanyard"},
                         {"readme.txt", "read me"},
                         {"skin", "/"},
                         {"skin/keep.png", "untouched"},
                         {"skin/main.png", "new skin"},
                         {"skin/new", "/"},
                         {"skin/new/deep.png", "deep"}};
  EXPECT_EQ(Install(Bin()), expected);
  EXPECT_EQ(fs::status(Bin("Keelson.dll")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
      << "the program it replaced was executable";
  EXPECT_EQ(Read("bin/updFileTmp/UpdVer10.ini"), versions);
  EXPECT_EQ(Listing(Bin("updFileTmp")), (Tree{{"UpdVer10.ini", versions}}));
  EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
  EXPECT_FALSE(Exists(std::string("bin/") + kStagingFolderName));
}

// Killed after the last file went in and the update was noted complete, before the clean-up:
// the next start finishes it instead of undoing it.
TEST_F(UpdateStagingTest, CompleteUpdateInterruptedBeforeItsCleanUpIsFinished) {
  ArrangeInstall();
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  WriteList({Line("Keelson.dll")});
  const std::string versions = Read("bin/updFileTmp/UpdVer10.new");
  const int code = InChild([&] {
    TUpdateStaging staging(Bin());
    if (!staging.Begin()) return 1;
    fs::copy_file(Bin("updFileTmp/Keelson.dll"), staging.NewTree() / "Keelson.dll");
    if (!staging.MoveIn() || !staging.MarkComplete()) return 2;
    raise(SIGKILL);
    return 3;
  });
  ASSERT_EQ(code, 128 + SIGKILL);

  RecoverInterruptedUpdate(ProgramDir());

  EXPECT_EQ(Read("bin/Keelson.dll"), "new keelson");
  EXPECT_EQ(Read("bin/updFileTmp/UpdVer10.ini"), versions);
  EXPECT_FALSE(Exists("bin/updFileTmp/Keelson.dll"));
  EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
  EXPECT_FALSE(Exists(std::string("bin/") + kStagingFolderName));
}

// A complete update cut short before its clean-up, and a later update fetched before the next
// start, with a download of the same name: the clean-up takes nothing of the later one, which then
// goes in. Its own download that the later update does not name goes, as nothing else would ever
// remove it.
TEST_F(UpdateStagingTest, CleanUpOfACompleteUpdateLeavesALaterOneAlone) {
  ArrangeInstall();
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  Write("bin/updFileTmp/Beaconry.dll", "new beaconry");
  const std::vector<std::string> own = {Line("Keelson.dll"), Line("Beaconry.dll")};
  WriteList(own);
  const int code = InChild([&] {
    TUpdateStaging staging(Bin());
    if (!staging.Begin() || !staging.KeepList(own)) return 1;
    fs::copy_file(Bin("updFileTmp/Keelson.dll"), staging.NewTree() / "Keelson.dll");
    fs::copy_file(Bin("updFileTmp/Beaconry.dll"), staging.NewTree() / "Beaconry.dll");
    if (!staging.MoveIn() || !staging.MarkComplete()) return 2;
    raise(SIGKILL);
    return 3;
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  Write("bin/updFileTmp/Keelson.dll", "newer keelson");
  Write("bin/updFileTmp/Lanyard.dll", "newer lanyard");
  WriteList({Line("Keelson.dll"), Line("Lanyard.dll")});
  Tree later = Listing(Bin("updFileTmp"));
  later.erase("Beaconry.dll");
  const std::string laterList = Read("bin/exchangeUpd.txt");

  RecoverInterruptedUpdate(ProgramDir());

  EXPECT_EQ(Read("bin/Keelson.dll"), "new keelson");
  EXPECT_EQ(Read("bin/Beaconry.dll"), "new beaconry");
  EXPECT_EQ(Listing(Bin("updFileTmp")), later);
  EXPECT_EQ(Read("bin/exchangeUpd.txt"), laterList);
  EXPECT_FALSE(Exists(std::string("bin/") + kStagingFolderName));
  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();
  EXPECT_EQ(Read("bin/Keelson.dll"), "newer keelson");
  EXPECT_EQ(Read("bin/Lanyard.dll"), "newer lanyard");
  EXPECT_EQ(Listing(Bin("updFileTmp")), (Tree{{"UpdVer10.ini", Read("bin/updFileTmp/UpdVer10.ini")}}));
}

// An install this user may not write, whose download folder is left writable for the reader's
// downloads: the applier cannot have the install's lock and changes nothing of it, the versions
// the update would record included. Mounted read-only in a mount namespace of a child's own.
TEST_F(UpdateStagingTest, InstallWithoutItsLockIsLeftAsItIs) {
  ASSERT_EQ(geteuid(), 0u) << "a read-only mount needs root";
  ArrangeInstall();
  ArrangeFourMoves();
  const auto everything = [&] {
    Tree tree = Listing(Bin());
    tree.erase("Freshet.log");
    return tree;
  };
  const Tree before = everything();
  const int code = InChild([&] {
    const std::string bin = Bin().string();
    const std::string downloads = Bin("updFileTmp").string();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 10;
    if (mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(downloads.c_str(), downloads.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, bin.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 11;
    return ApplyUpdateList(ProgramDir()) == TApplyResult::Failed ? 0 : 20;
  });
  ASSERT_EQ(code, 0) << Log();
  EXPECT_NE(Log().find("cannot open the lock"), std::string::npos) << Log();
  EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace freshet::test
