/*
 * Checks how page files on disk are matched with what the core library lists: ids are read from
 * paths, index lines become records, indexed pages are registered, unlisted files are deleted, and
 * folders are measured and removed. The fixture binds the core proxy to the fake's functions, so a
 * test writes files into the sandbox, makes a call and compares the recorded calls, the log or
 * what is left on disk. The sandbox writes below "bin" with forward slashes, while the tested
 * functions get backslash paths below the program folder; both have to name the same files.
 */
#include "nuvel/reader/local_pages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/tests/fake_core.h"
#include "platform/files.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(PageFileNameTest, Ids) {
  struct Case {
    const char* path;
    int paper, part;
  } cases[] = {
      {"C:\\Nuvel\\pdf\\1203\\(7)front.pdf", 1203, 7}, {"/opt/nuvel/pdf/1203/(7)front.pdf", 1203, 7},
      {"C:\\Nuvel\\pdf/1203\\(7)front.pdf", 1203, 7},  {"C:\\pdf\\12x\\(7)a.pdf", -1, -9},
      {"C:\\pdf\\99999999999\\(7)a.pdf", -1, -9},  // beyond 32 bits
      {"C:\\pdf\\5\\(99999999999)a.pdf", 5, -9},   // part left as it was
      {"C:\\pdf\\5\\no-brackets.pdf", 5, -9},          {"front.pdf", -1, -9},
  };
  for (const auto& c : cases) {
    // Preset to a value no case reads from a path, so a part that was left untouched can be told
    // from one that was parsed.
    int part = -9;
    EXPECT_EQ(ParsePageFileName(c.path, &part), c.paper) << c.path;
    EXPECT_EQ(part, c.part) << c.path;
  }
}

TEST(IndexLineTest, LinesThatCannotBeTakenAreSkipped) {
  struct Case {
    std::string line;
    const char* why;  // null: taken
  } cases[] = {
      {"202612121,Daily News,C:\\pdf\\5\\(1)a.pdf", nullptr},
      {"202612121,Daily News,C:\\pdf\\5\\(1)a,b.pdf", nullptr},  // commas after the second stay in the path
      {"202612121 Daily News", "indexs.dat load seppos error -1"},
      {"20261212", "indexs.dat load seppos error -1"},
      {"2026", "indexs.dat line too short"},
      {"20261212x1,Daily,C:\\a.pdf", "indexs.dat bad paper type"},
      {"20261212300,Daily,C:\\a.pdf", "indexs.dat bad paper type"},
      {"202612121,Daily," + std::string(2000, 'p'), "indexs.dat line too long"},
  };
  for (const auto& c : cases) {
    TIndexLine out;
    std::string why;
    // The carriage return stands for a CRLF file split at the line feed: it must neither spoil a
    // good line nor change the reason given for a bad one.
    bool ok = ParseIndexLine(c.line + "\r", &out, &why);
    EXPECT_EQ(ok, c.why == nullptr) << c.line.substr(0, 60);
    if (c.why) {
      EXPECT_EQ(why, c.why);
    }
  }
  TIndexLine out;
  std::string why;
  // The date is the first eight characters and the type is the number up to the first comma, so
  // 202612123 splits into 20261212 and 3.
  ASSERT_TRUE(ParseIndexLine("202612123,Daily News,C:\\pdf\\5\\(1)a,b.pdf", &out, &why));
  EXPECT_EQ(out.date, "20261212");
  EXPECT_EQ(out.type, 3);
  EXPECT_EQ(out.name, "Daily News");
  EXPECT_EQ(out.path, "C:\\pdf\\5\\(1)a,b.pdf");
}

class LocalPagesTest : public ::testing::Test {
 protected:
  void SetUp() override { core_.BindFunctions(FakeCore::Functions()); }
  // Writes the page and returns its path in the reader's spelling: Page(5, 1) creates
  // bin/pdf/5/(1)p.pdf and returns the program folder followed by pdf\5\(1)p.pdf.
  std::string Page(int paper, int part, const char* name = "p") {
    std::string rel = "bin/pdf/" + std::to_string(paper) + "/(" + std::to_string(part) + ")" + name + ".pdf";
    sandbox_.WriteFile(rel, "%PDF");
    return plat::GetProgramDir() + "pdf\\" + std::to_string(paper) + "\\(" + std::to_string(part) + ")" +
           name + ".pdf";
  }
  morvex::test::Sandbox sandbox_;
  FakeCore fake_;
  TCoreProxy core_;
  std::vector<std::string> log_;
  LogFunction log = [this](const std::string& s) { log_.push_back(s); };
};

TEST_F(LocalPagesTest, RegistersExistingPagesOncePerPaper) {
  std::string a1 = Page(5, 1), a2 = Page(5, 2), b1 = Page(6, 1);
  // The last Weekly line names a file that does not exist, so paper 7 is never added. The blank
  // lines are passed over without a log entry; only the broken one is logged.
  sandbox_.WriteFile("bin/indexs.dat", "202612121,Daily," + a1 + "\r\n202612121,Daily," + a2 +
                                           "\r\nbroken line\r\n202612112,Weekly," + b1 +
                                           "\r\n202612112,Weekly,C:\\gone\\7\\(1)x.pdf\r\n  \r\n\r\n");
  const std::string index = plat::GetProgramDir() + "indexs.dat";
  RegisterIndexedPages(core_, index, false, log);
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"AddPaper 5 Daily 20261212 1 -1", "AddPart 5 1 20261212 10",
                                      "AddPart 5 2 20261212 10", "AddPaper 6 Weekly 20261211 2 -1",
                                      "AddPart 6 1 20261211 10"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"indexs.dat load seppos error -1"}));
  // Logged in: only papers the core library lists.
  fake_.calls.clear();
  fake_.papers = {{6, {}}};
  RegisterIndexedPages(core_, index, true, log);
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"AddPaper 6 Weekly 20261211 2 -1", "AddPart 6 1 20261211 10"}));
  // Missing index: nothing.
  fake_.calls.clear();
  RegisterIndexedPages(core_, plat::GetProgramDir() + "none.dat", false, log);
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(LocalPagesTest, DeletesOnlyUnlistedFilesOfPapersThatListSome) {
  std::string kept = Page(5, 1), stray = Page(5, 2, "stray");
  sandbox_.WriteFile("bin/pdf/5/sub/x.pdf", "x");
  std::string other = Page(6, 1);  // paper 6 lists nothing: left alone
  std::string cutPaper = Page(7, 1);
  sandbox_.WriteFile("bin/pdf/7/stray.pdf", "x");
  // A link in the folder to a file outside: neither followed nor deleted through.
  sandbox_.WriteFile("outside/keep.pdf", "x");
  fs::create_symlink(sandbox_.Path("outside/keep.pdf"), sandbox_.Path("bin/pdf/5/link.pdf"));
  // Paper 5 lists its page in another spelling of the same path.
  std::string spelled = plat::GetProgramDir() + "PDF/./5/(1)p.pdf";
  // Paper 5's name differs from the disk in letter case and has a "./" step, so comparing plain
  // texts would delete the kept page. Empty names count as no listing. A cut name cannot be
  // matched with its file, so nothing in paper 7's folder is deleted.
  fake_.papers = {{5, {spelled, ""}}, {6, {"", ""}}, {7, {std::string(300, 'n')}}};
  DeleteUnlistedPageFiles(core_, plat::GetProgramDir() + "pdf", log);
  EXPECT_TRUE(plat::FileExists(kept));
  EXPECT_FALSE(plat::FileExists(stray));
  // The unlisted file in the subfolder goes, and the subfolder with it.
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/pdf/5/sub")));
  EXPECT_TRUE(fs::exists(sandbox_.Path("outside/keep.pdf")));
  EXPECT_TRUE(fs::is_symlink(sandbox_.Path("bin/pdf/5/link.pdf")));
  EXPECT_TRUE(plat::FileExists(other));
  EXPECT_TRUE(fs::exists(sandbox_.Path("bin/pdf/7/stray.pdf")));  // its listed name was cut
  EXPECT_TRUE(plat::FileExists(cutPaper));
}

TEST_F(LocalPagesTest, FolderTreeAndSize) {
  sandbox_.WriteFile("bin/tree/a.bin", std::string(1000, 'a'));
  sandbox_.WriteFile("bin/tree/sub/b.bin", std::string(24, 'b'));
  sandbox_.WriteFile("outside/big.bin", std::string(5000, 'c'));
  fs::create_symlink(sandbox_.Path("outside"), sandbox_.Path("bin/tree/linked"));
  const std::string tree = plat::GetProgramDir() + "tree";
  // 1000 + 24 bytes: the subfolder counts, the 5000 bytes behind the link do not.
  EXPECT_EQ(GetFolderSize(tree), 1024);
  // A trailing backslash is accepted. The link is removed with the tree, but what it points to
  // stays.
  DeleteFolderTree(tree + "\\");
  EXPECT_FALSE(fs::exists(sandbox_.Path("bin/tree")));
  EXPECT_TRUE(fs::exists(sandbox_.Path("outside/big.bin")));
  DeleteFolderTree(tree);  // gone already: nothing
}

}  // namespace
