/*
 * Runs the update applier on a sandboxed program folder and checks what reaches the install, what
 * is kept and what is deleted. The usual path puts old files in bin, downloads in bin/updFileTmp
 * and a list naming them in bin/exchangeUpd.txt, then calls ApplyUpdateList and compares its
 * result with the files left behind. An applied list is gone afterwards, while a failed one stays
 * with its downloads beside an unchanged install. The last test calls CopyDirectory directly,
 * without a list.
 */
#include "freshet/CopyDirectory.h"
#include "freshet/UpdateList.h"
#include "freshet/tests/freshet_test_util.h"
#include "testing/test_files.h"

namespace freshet::test {
namespace {

class UpdateListTest : public FreshetSandbox {};

TEST_F(UpdateListTest, ReplacesFilesUnpacksArchivesAndCleansUp) {
  Write("bin/Keelson.dll", "old keelson");
  Write("bin/skin/main.png", "old skin");
  Write("bin/skin/keep.png", "untouched");
  Write("bin/updFileTmp/Keelson.dll", "new keelson");
  Write("bin/updFileTmp/a.zip.d", "a plain file despite the .zip in its name");
  // Names inside an archive are relative to the program folder, so skin/main.png lands in bin/skin
  // and readme.txt in bin itself. The folder is merged, not swapped, which is why keep.png must
  // survive. The mixed-case .Zip must still count as an archive.
  MakeZip("bin/updFileTmp/skin.Zip",
          {{"skin/main.png", "new skin"}, {"skin/deep/er/icon.png", "icon"}, {"readme.txt", "read me"}});
  // The same kind of archive as another tool writes it.
  Write("stage7/Emotions/smile.gif", "GIF89a smile");
  ASSERT_TRUE(Shell("cd " + Quote(box_.Path("stage7")) + " && 7zz a -tzip -bd -bso0 -bsp0 " +
                    Quote(Bin("updFileTmp/emotions.zip")) + " Emotions"));
  WriteList({Line("Keelson.dll"), "", Line("skin.Zip"), "", Line("emotions.zip"), Line("a.zip.d")});

  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();

  EXPECT_EQ(Read("bin/Keelson.dll"), "new keelson");
  EXPECT_EQ(Read("bin/skin/main.png"), "new skin");
  EXPECT_EQ(Read("bin/skin/keep.png"), "untouched");
  EXPECT_EQ(Read("bin/skin/deep/er/icon.png"), "icon");
  EXPECT_EQ(Read("bin/readme.txt"), "read me");
  EXPECT_EQ(Read("bin/Emotions/smile.gif"), "GIF89a smile");
  EXPECT_EQ(Read("bin/a.zip.d"), "a plain file despite the .zip in its name");
  EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
  EXPECT_FALSE(Exists("bin/updFileTmp")) << "the emptied download folder goes";
  EXPECT_FALSE(Exists("bin/TempRAR"));
}

// Empty lines name nothing, yet the result is Applied and the list is used up. The download folder
// stays because it still holds a file that no line named.
TEST_F(UpdateListTest, ListOfEmptyLinesIsDeletedAndRemovesNothing) {
  Write("bin/updFileTmp/UpdVer10.ini", "[x]\n");
  Write("bin/exchangeUpd.txt", "\r\n\r\n\n");
  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();
  EXPECT_FALSE(Exists("bin/exchangeUpd.txt"));
  EXPECT_TRUE(Exists("bin/updFileTmp/UpdVer10.ini"));
}

// A missing list is told apart from an empty one, which counts as Applied.
TEST_F(UpdateListTest, MissingListIsUnreadable) {
  EXPECT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Unreadable);
}

TEST_F(UpdateListTest, FileThatCannotGoInKeepsTheWholeUpdateOut) {
  // A folder where the file should go: the replacement cannot happen, so neither does the other.
  fs::create_directories(Bin("Rosterly.dll"));
  Write("bin/Lanyard.dll", "old lanyard");
  Write("bin/updFileTmp/Rosterly.dll", "new rosterly");
  Write("bin/updFileTmp/Lanyard.dll", "new lanyard");
  // The good file is listed first, so an applier that worked line by line without undoing would
  // already have replaced Lanyard.dll when it met the folder.
  WriteList({Line("Lanyard.dll"), Line("Rosterly.dll")});

  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Failed);

  EXPECT_EQ(Read("bin/Lanyard.dll"), "old lanyard");
  EXPECT_TRUE(fs::is_directory(Bin("Rosterly.dll")));
  EXPECT_EQ(Read("bin/updFileTmp/Rosterly.dll"), "new rosterly");
  EXPECT_EQ(Read("bin/updFileTmp/Lanyard.dll"), "new lanyard");
  EXPECT_TRUE(Exists("bin/exchangeUpd.txt"));
  EXPECT_NE(Log().find("a folder is where the file Rosterly.dll goes"), std::string::npos) << Log();
}

TEST_F(UpdateListTest, DamagedArchiveMovesNothingAndIsKept) {
  Write("bin/docs/first.txt", "old first");
  // Stored entries, so the second entry's bytes are plain to find and damage.
  MakeZip("bin/updFileTmp/docs.zip",
          {{"docs/first.txt", "new first"}, {"docs/second.txt", "SECOND-ENTRY-CONTENT"}}, "-q -r -0");
  std::string zip = Read("bin/updFileTmp/docs.zip");
  const size_t at = zip.find("SECOND-ENTRY-CONTENT");
  ASSERT_NE(at, std::string::npos);
  // One byte changes and the length does not, so the archive's structure still holds and only the
  // entry's checksum reveals the damage.
  zip[at] = 'X';
  Write("bin/updFileTmp/docs.zip", zip);
  // A server's error page saved under an archive's name, and a download cut off before the
  // archive's central directory.
  Write("bin/updFileTmp/page.zip", "<html>404</html>");
  MakeZip("bin/updFileTmp/cut.zip", {{"cut/whole.txt", "whole entry"}}, "-q -r -0");
  std::string cut = Read("bin/updFileTmp/cut.zip");
  // Cuts at the signature of the first central directory record: the stored entry stays whole, but
  // the index that should follow it is gone.
  cut.resize(cut.find("PK\x01\x02"));
  Write("bin/updFileTmp/cut.zip", cut);

  for (const auto& [name, bytes] :
       {std::pair{"docs.zip", zip}, {"page.zip", std::string("<html>404</html>")}, {"cut.zip", cut}}) {
    SCOPED_TRACE(name);
    // Each archive gets a list of its own, so that its failure cannot be owed to one of the
    // others.
    WriteList({Line(name)});
    ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Failed);
    EXPECT_EQ(Read(std::string("bin/updFileTmp/") + name), bytes);
    EXPECT_EQ(Read("bin/docs/first.txt"), "old first");
    EXPECT_FALSE(Exists("bin/docs/second.txt"));
    EXPECT_FALSE(Exists("bin/cut"));
    EXPECT_TRUE(Exists("bin/exchangeUpd.txt"));
  }
}

TEST_F(UpdateListTest, LeftoversOfAnEarlierExtractionDoNotTravel) {
  // TempRAR inside the download folder plays the remains of an extraction that was cut short; its
  // stale.dll must not be carried into bin along with the new archive's files.
  Write("bin/updFileTmp/TempRAR/stale.dll", "half of an old update");
  MakeZip("bin/updFileTmp/skin.zip", {{"skin/a.png", "a"}});
  WriteList({Line("skin.zip")});
  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();
  EXPECT_EQ(Read("bin/skin/a.png"), "a");
  EXPECT_FALSE(Exists("bin/stale.dll"));
}

TEST_F(UpdateListTest, RunningProgramFileIsReplaced) {
  box_.InstallProgramFile(FRESHET_STAND_IN_READER, "Helper");
  const uint32_t pid = plat::CreateProcess(ProgramDir() + "Helper", "Helper", ProgramDir());
  ASSERT_NE(pid, 0u);
  // A line in starts.log proves that Helper's own code is running. Without this wait the check
  // below could open the file before it is being executed.
  ASSERT_TRUE(Eventually([&] { return !ReaderStarts().empty(); }));
  // Writing into the running program's file fails (ETXTBSY); replacing it must not.
  EXPECT_FALSE(std::ofstream(Bin("Helper"), std::ios::binary | std::ios::in | std::ios::out).is_open());
  // Downloaded without the execute bits, as every download is.
  Write("bin/updFileTmp/Helper", "new helper");
  fs::permissions(Bin("updFileTmp/Helper"), fs::perms(0644), fs::perm_options::replace);
  WriteList({Line("Helper")});

  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();

  EXPECT_EQ(Read("bin/Helper"), "new helper");
  EXPECT_EQ(fs::status(Bin("Helper")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
      << "the program it replaced was executable";
  // The running process keeps the old file's contents even though the name now leads to the new
  // one.
  EXPECT_TRUE(plat::IsProcessRunning(pid));
  plat::TerminateProcess(pid, 0);
}

TEST_F(UpdateListTest, LinesThatNameNoProgramFileAreSkipped) {
  Write("bin/updFileTmp/sub/evil.dll", "evil");
  Write("bin/updFileTmp/plain.dll", "plain");
  const std::string parentEscape = ProgramDir() + "updFileTmp\\..";
  // Seven of these eight lines must be skipped: the bare prefix, "." and "..", two names with a
  // subfolder, the prefix ending in a slash instead of a backslash, and the blank one. If
  // followed, sub/../../../outside.dll would climb from updFileTmp/sub through updFileTmp and bin
  // to the sandbox root, where the check for outside.dll looks.
  WriteList({Line(""), Line("."), parentEscape, Line("sub/evil.dll"), Line("sub/../../../outside.dll"),
             ProgramDir() + "updFileTmp/plain.dll", "   ", Line("plain.dll")});

  ASSERT_EQ(ApplyUpdateList(ProgramDir()), TApplyResult::Applied) << Log();

  EXPECT_EQ(Read("bin/plain.dll"), "plain");
  EXPECT_FALSE(Exists("bin/evil.dll"));
  EXPECT_FALSE(Exists("bin/sub"));
  EXPECT_FALSE(Exists("outside.dll"));
  EXPECT_TRUE(Exists("bin/updFileTmp/sub/evil.dll"));
  // One line of the log for each of the seven lines that were skipped (the blank one included).
  size_t skipped = 0;
  // Stepping one past each match keeps find from returning the same one again.
  for (size_t at = 0; (at = Log().find("skipped the list line", at)) != std::string::npos; ++at) ++skipped;
  EXPECT_EQ(skipped, 7u) << Log();
}

TEST_F(UpdateListTest, CopyDirectoryMovesLinksAsLinks) {
  Write("outside/secret.txt", "stays");
  Write("tree/a.txt", "a");
  Write("tree/sub/b.txt", "b");
  // If this link were followed as a folder, the move could carry off or delete secret.txt, which
  // lies outside the tree. The link itself must arrive with its target unchanged.
  fs::create_directory_symlink(box_.Path("outside"), box_.Path("tree/sub/to-outside"));
  fs::create_symlink("a.txt", box_.Path("tree/alias.txt"));

  EXPECT_TRUE(CopyDirectory(Gbk(box_.Path("tree")), ProgramDir()));

  EXPECT_EQ(Read("bin/a.txt"), "a");
  EXPECT_EQ(Read("bin/sub/b.txt"), "b");
  ASSERT_TRUE(fs::is_symlink(Bin("sub/to-outside")));
  EXPECT_EQ(fs::read_symlink(Bin("sub/to-outside")), box_.Path("outside"));
  EXPECT_TRUE(fs::is_symlink(Bin("alias.txt")));
  EXPECT_EQ(Read("outside/secret.txt"), "stays");
  EXPECT_FALSE(Exists("bin/secret.txt"));
  // The source is gone afterwards: despite its name, CopyDirectory moves.
  EXPECT_FALSE(Exists("tree"));
}

}  // namespace
}  // namespace freshet::test
