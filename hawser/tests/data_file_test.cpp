/*
 * Drives the engine's file classes and path helpers against real files in a temporary folder. A
 * test hands CDataFile a path in the engine's stored GBK form, reads or writes at offsets, then
 * looks at the disk through the native path to see what happened. Downloaded bytes gather under
 * the final name plus ".rivlo" until Complete renames that file; play files are written under
 * their own name instead. Where a root folder matters, it is set before the first write or
 * Complete, since both are checked against it. CSourceFile and the plain text functions are
 * covered at the end.
 */
#include "hawser/data_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hawser/tests/files_fixture.h"
#include "hawser/tests/test_folder.h"

namespace hawser {
namespace {

namespace fs = std::filesystem;

// Has no terminating NUL, so its length goes with each call. The letters differ, so a read shows
// which part of the block landed at which offset.
const uint8_t kBlock[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};

class DataFileTest : public ::testing::Test {
 protected:
  // The native form, for looking at the disk directly; paths for the engine go through G or
  // StoredRoot.
  std::string P(const std::string& rel) { return dir_.path() + "/" + rel; }
  // The same as the engine is handed it: a GBK text.
  std::string G(const std::string& rel) { return test::StoredPath(P(rel)); }
  std::string StoredRoot() { return test::StoredPath(dir_.path()); }
  test::TempDir dir_;
};

TEST_F(DataFileTest, DownloadWritesAPreallocatedPartialFileThatCompletionRenames) {
  // Host texts use backslashes; the folders along the path are made on first write.
  const std::string target = StoredRoot() + "\\down\\x\\y.bin";
  CDataFile f(target, 20);
  EXPECT_EQ(f.Write(4, kBlock, 8), 8);
  EXPECT_TRUE(fs::is_directory(P("down/x")));
  // Only bytes 4 to 11 have been written, yet the file already has its full length: its size on
  // disk tells nothing about progress.
  EXPECT_EQ(fs::file_size(P("down/x/y.bin.rivlo")), 20u);
  EXPECT_FALSE(fs::exists(P("down/x/y.bin")));
  // Known size: a write is cut at the end; a write past the end writes nothing.
  EXPECT_EQ(f.Write(16, kBlock, 8), 4);
  EXPECT_EQ(f.Write(21, kBlock, 8), 0);
  uint8_t buf[16] = {};
  // 20 - 14 leaves 6 bytes: two zeros never written (14 and 15), then the "abcd" of the cut write
  // at 16.
  EXPECT_EQ(f.Read(14, buf, 16), 6);  // cut at the end of this file
  EXPECT_EQ(f.Read(21, buf, 1), -1);
  // The length 6 is needed because the literal starts with NUL and would otherwise give an empty
  // string. Coming after the failed read, this also shows that those bytes of the buffer were left
  // alone.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string("\0\0abcd", 6));

  // With the partial file still open, Complete replaces an older file of the final name.
  morvex::test::WriteWholeFile(P("down/x/y.bin"), "an older file of the same name");
  EXPECT_EQ(f.Complete(), 0);
  EXPECT_FALSE(fs::exists(P("down/x/y.bin.rivlo")));
  EXPECT_EQ(morvex::test::ReadWholeFile(P("down/x/y.bin")), std::string("\0\0\0\0abcdefgh\0\0\0\0abcd", 20));
}

TEST_F(DataFileTest, CompletionThatCannotRenameSaysSoAndKeepsThePartialFile) {
  CDataFile f(G("busy.bin"), 8);
  ASSERT_EQ(f.Write(0, kBlock, 8), 8);
  std::filesystem::create_directories(P("busy.bin/inside"));  // a folder holds the final name
  EXPECT_EQ(f.Complete(), -1);
  EXPECT_EQ(morvex::test::ReadWholeFile(P("busy.bin.rivlo")), "abcdefgh");
}

// Complete returns -1 in each of these cases, even where it does rename, so only the files on disk
// tell the outcomes apart.
TEST_F(DataFileTest, CompletionWithoutAnOpenFileOnlyRenamesOntoAFreeName) {
  struct Case {
    const char* what;
    bool existing;  // a file already holds the final name
    bool inside;    // the path lies in the data file's folder
    const char* final_content;
    bool partial_left;
  } cases[] = {
      {"free name", false, true, "partial", false},
      {"name taken", true, true, "mine", true},
      {"outside the folder", false, false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = P(std::string("c_") + c.what + "/");
    fs::create_directories(folder + "task");
    const std::string path = c.inside ? folder + "task/f.bin" : folder + "f.bin";
    morvex::test::WriteWholeFile(path + ".rivlo", "partial");
    if (c.existing) morvex::test::WriteWholeFile(path, "mine");
    CDataFile f(test::StoredPath(path), 7);
    f.SetRootFolder(test::StoredPath(folder + "task/"));
    EXPECT_EQ(f.Complete(), -1) << "nothing was open";
    if (c.final_content)
      EXPECT_EQ(morvex::test::ReadWholeFile(path), c.final_content);
    else
      EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::exists(path + ".rivlo"), c.partial_left);
  }
}

TEST_F(DataFileTest, SystemCodePagePathsNameUtf8FilesOnDisk) {
  // "\xcf\xc2\xd4\xd8" is GBK for the folder name that UTF-8 writes "\xe4\xb8\x8b\xe8\xbd\xbd".
  const std::string gbk = StoredRoot() + "\\\xcf\xc2\xd4\xd8\\a.bin";
  const std::string utf8 = P("\xe4\xb8\x8b\xe8\xbd\xbd/a.bin");
  CDataFile f(gbk, 8);
  ASSERT_EQ(f.Write(0, kBlock, 8), 8);
  EXPECT_TRUE(fs::exists(utf8 + ".rivlo"));
  EXPECT_EQ(f.Complete(), 0);
  EXPECT_EQ(morvex::test::ReadWholeFile(utf8), "abcdefgh");
  // A new object with nothing open has to find the finished file by its GBK name, as the partial
  // one is gone by now.
  CDataFile reader(gbk, 8);
  uint8_t buf[8];
  EXPECT_EQ(reader.Read(0, buf, 8), 8);
  // A text that is not GBK names no file at all.
  CDataFile bad(StoredRoot() + "/\xff\xff.bin", 8);
  EXPECT_EQ(bad.Write(0, kBlock, 8), 0);
}

// Names whose characters have '\' as their second byte ("運" DF 5C, "乗" 81 5C) are written
// whole inside the task folder: the byte is no separator, and "乗.." is no way up.
TEST_F(DataFileTest, NamesWithABackslashSecondByteAreWrittenInsideTheirFolder) {
  // In the third name the bytes are E5 5C, 5C, D5 5C: the first and last 5C belong to characters,
  // and only the middle one separates folder from file.
  const struct {
    std::string gbk, utf8;
  } names[] = {
      {"\xdf\x5c\x84\xd3\x95\xfe.avi", "運動會.avi"},
      {"\x81\x5c..", "乗.."},
      {"\xe5\x5c\\\xd5\x5c.bin", "錦/誠.bin"},
  };
  fs::create_directories(P("task"));
  for (const auto& n : names) {
    CDataFile f(G("task") + "\\" + n.gbk, 8);
    f.SetRootFolder(G("task") + "\\");
    ASSERT_EQ(f.Write(0, kBlock, 8), 8) << n.utf8;
    EXPECT_EQ(f.Complete(), 0) << n.utf8;
    EXPECT_EQ(morvex::test::ReadWholeFile(P("task/" + n.utf8)), "abcdefgh") << n.utf8;
  }
}

TEST_F(DataFileTest, ResumedDownloadKeepsWhatWasWritten) {
  {
    // Goes out of scope without Complete, which leaves the partial file for the next object to
    // take up.
    CDataFile f(G("r.bin"), 16);
    ASSERT_EQ(f.Write(0, kBlock, 8), 8);
  }
  CDataFile again(G("r.bin"), 16);
  ASSERT_EQ(again.Write(8, kBlock, 8), 8);
  uint8_t buf[16];
  // Bytes 0 to 7 come from the first object; an open that truncated the file would show zeros
  // there.
  ASSERT_EQ(again.Read(0, buf, 16), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), "abcdefghabcdefgh");
}

TEST_F(DataFileTest, FinishedFileIsReadReadOnlyAndClosedAfterEachRead) {
  morvex::test::WriteWholeFile(P("done.bin"), "0123456789");
  // Without write permission, an ordinary user's read succeeds only if the file is opened
  // read-only.
  ASSERT_EQ(chmod(P("done.bin").c_str(), 0444), 0);
  CDataFile f(G("done.bin"), 10);
  uint8_t buf[4];
  EXPECT_EQ(f.Read(3, buf, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "3456");
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(fs::exists(P("done.bin.rivlo")));
}

TEST_F(DataFileTest, StoppedFileRefusesWrites) {
  CDataFile f(G("s.bin"), 16);
  ASSERT_EQ(f.Write(0, kBlock, 8), 8);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(f.Write(8, kBlock, 8), 0);
  EXPECT_EQ(f.Close(), -1);
  uint8_t buf[8];
  // Reading still works after Close, and the zeros show that the refused write left bytes 8 to 15
  // untouched.
  ASSERT_EQ(f.Read(8, buf, 8), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string(8, '\0'));
}

TEST_F(DataFileTest, PlayFileIsRecreatedAndNeverRenamedOrDeleted) {
  const std::string play = P("rivlovodmp3.mp3");
  // Longer than the 12 bytes written below, so a file that was not emptied first would show a
  // stale tail.
  morvex::test::WriteWholeFile(play, "stale content from an earlier play");
  CDataFile f(G("rivlovodmp3.mp3"), 0);
  ASSERT_EQ(f.Write(0, kBlock, 8), 8);
  ASSERT_EQ(f.Write(0, kBlock, 4), 4);  // unknown size, offset 0: continues at the current position
  EXPECT_EQ(morvex::test::ReadWholeFile(play), "abcdefghabcd");
  EXPECT_FALSE(fs::exists(play + ".rivlo"));
  f.Complete();
  EXPECT_EQ(morvex::test::ReadWholeFile(play), "abcdefghabcd");
}

TEST_F(DataFileTest, NeverWritesOutsideItsRootFolder) {
  fs::create_directories(P("task"));
  // The last entry is the root folder itself: a path must lie below the root, not equal it.
  const std::string escapes[] = {G("task") + "\\..\\evil.bin", G("task/../evil.bin"), G("other/evil.bin"),
                                 G("task")};
  for (const std::string& path : escapes) {
    CDataFile f(path, 8);
    f.SetRootFolder(G("task"));
    EXPECT_EQ(f.OpenForWrite(), -1) << path;
    EXPECT_EQ(f.Write(0, kBlock, 8), 0) << path;
  }
  EXPECT_FALSE(fs::exists(P("evil.bin.rivlo")));
  // The refusal has to come before the folders along the path are made, or "other" would exist.
  EXPECT_FALSE(fs::exists(P("other")));
  // Nor through a link that leads out of the folder, for the folder or for the file itself.
  fs::create_directories(P("outside"));
  fs::create_directory_symlink(P("outside"), P("task/link"));
  // The link sits on the partial name because that is the one a write opens. Its target does not
  // exist, so following it would create target.bin outside.
  fs::create_symlink(P("outside/target.bin"), P("task/file.bin.rivlo"));
  for (const std::string& path :
       {G("task/link/evil.bin"), G("task/link/deeper/evil.bin"), G("task/file.bin")}) {
    CDataFile f(path, 8);
    f.SetRootFolder(G("task"));
    EXPECT_EQ(f.Write(0, kBlock, 8), 0) << path;
  }
  EXPECT_TRUE(fs::is_empty(P("outside")));
  // The counterpart: a path that stays inside is accepted, its missing subfolder is made, and a
  // root ending in a separator works too.
  CDataFile inside(G("task") + "\\sub\\ok.bin", 8);
  inside.SetRootFolder(G("task") + "\\");
  EXPECT_EQ(inside.Write(0, kBlock, 8), 8);
}

TEST(DataFileNames, DamagedAndPlayNamesAndFolderTest) {
  EXPECT_EQ(DamagedName("D:\\v\\a.avi"), "D:\\v\\a(err).avi");
  EXPECT_EQ(DamagedName("a.b.avi"), "a.b(err).avi");
  EXPECT_EQ(DamagedName("noext"), "noext");
  // The only dot belongs to the folder, so the name has no extension and stays unchanged.
  EXPECT_EQ(DamagedName("D:\\v.1\\noext"), "D:\\v.1\\noext");
  EXPECT_EQ(DamagedName("/srv/v.1/clip.avi"), "/srv/v.1/clip(err).avi");
  EXPECT_TRUE(IsPlayFileName("C:\\tmp\\rivlovodrmvb.rmvb"));
  EXPECT_TRUE(IsPlayFileName("/tmp/rivlovod3gp.3gp"));
  EXPECT_FALSE(IsPlayFileName("/tmp/rivlovod3gp.3gp.rivlo"));
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // A shared prefix is not enough: "/a/bc/d" starts with "/a/b" but lies in another folder. A "."
  // or ".." part is refused even where, as in "/a/b/./c", it would not leave the folder, and an
  // empty folder holds nothing.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true},
      {"/a/b/c", "/a/b/", true},
      {"D:\\d\\x", "D:\\d\\", true},
      {"/a/b", "/a/b", false},
      {"/a/bc/d", "/a/b", false},
      {"/a/b/../c", "/a/b", false},
      {"/a/b/./c", "/a/b", false},
      {"a/b/c", "/a/b", false},
      {"/a/b/c", "", false},
      {"/a/b\\..\\c", "/a/b", false},
      // "運" (DF 5C) and "乗" (81 5C) end in the byte of '\\'.
      {"/a/\xdf\x5c/c", "/a/\xdf\x5c", true},
      {"/a/\x81\x5c..", "/a", true},
      {"/a/\xdf\x5c\\..\\c", "/a/\xdf\x5c", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathInsideFolder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST_F(DataFileTest, SourceFileReadsFromOffsetsAndContinues) {
  morvex::test::WriteWholeFile(P("src.bin"), "0123456789");
  CSourceFile s;
  ASSERT_EQ(s.Open(G("src.bin")), 0);
  EXPECT_EQ(s.Open(G("src.bin")), 0);
  EXPECT_EQ(s.Size(), 10u);
  uint8_t buf[8];
  EXPECT_EQ(s.Read(buf, 4, 0), 4);
  // Offset -1 continues where the last read stopped: from 4, only 6 of the 8 bytes asked for
  // remain.
  EXPECT_EQ(s.Read(buf, 8, -1), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "456789");
  // An offset equal to the size is the end of the file and gives 0, not an error.
  EXPECT_EQ(s.Read(buf, 4, 10), 0);
  s.Close();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Open(G("missing")), -1);
}

}  // namespace
}  // namespace hawser
