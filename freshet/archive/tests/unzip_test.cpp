// ZIP extraction: the corpus of Info-ZIP zip and 7-Zip archives extracted by TUnZip with the
// update applier's settings and compared with what unzip and 7zz make of them; hostile and
// damaged archives built field by field.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "freshet/archive/akw_tree_extraction.h"
#include "freshet/archive/akw_unzip.h"
#include "freshet/archive/akw_zipcrypto.h"
#include "freshet/archive/tests/akw_test_util.h"
#include "freshet/archive/tests/test_data.h"
#include "freshet/archive/tests/zip_builder.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The corpus of make_unzip_corpus.sh, built once per build and script version.
const fs::path& CorpusDir() {
  // The local static runs the script lookup on the first call; later calls return the same path,
  // wherever the temporary folder points by then.
  static const fs::path dir =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("freshet/archive/tests/make_unzip_corpus.sh"));
  return dir;
}

// Builds the corpus before any test's sandbox points the temporary folder elsewhere.
class CorpusEnvironment : public ::testing::Environment {
 public:
  // Called for its effect on the static inside CorpusDir; the returned path is not needed here.
  void SetUp() override { CorpusDir(); }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it, and the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_corpusEnvironment =
    ::testing::AddGlobalTestEnvironment(new CorpusEnvironment);

// One OnError call. The handler's third string is dropped; no test here looks at it.
struct Reported {
  std::string file, ext;
  int code;
};

// A TUnZip set up as the update applier sets it, recording errors and ends.
struct Extraction {
  akw::TUnZip z;
  std::vector<Reported> errors;
  // Name and verdict of each OnEnd event in order of arrival. Stays empty unless the constructor
  // was given withEnd.
  std::vector<std::pair<std::string, bool>> ends;
  std::vector<std::string> boxes;

  // The handlers set here capture this, so an Extraction has to stay where it was built: a copy
  // would go on recording into the old object. Tests that need other settings change z after
  // construction and before Extract.
  Extraction(const fs::path& archive, const fs::path& dir, bool withEnd = false) {
    z.SetArchiveFile(akwtest::Text(archive.string()));
    akw::SetWholeTreeExtraction(z, akwtest::Text(dir.string()));
    z.OnError = [this](akw::TZipCommon*, const std::string& f, const std::string& x, const std::string&,
                       int c) {
      errors.push_back({f, x, c});
    };
    // Without withEnd no end handler is set at all, so the tests that leave it out also run the
    // library without one.
    if (withEnd)
      z.OnEnd = [this](akw::TZipCommon*, const std::string& f, bool pass) { ends.emplace_back(f, pass); };
    // Answers at once so that no test waits for a user, and keeps the text so that an unexpected
    // box can be noticed.
    z.MessageBox = [this](const std::string&, const std::string& text, bool) {
      boxes.push_back(text);
      return akw::TMsgBoxResult::OK;
    };
    // Goes on while the proposed volume is on disk and cancels at the first one that is missing,
    // so a broken set ends instead of being asked for again.
    z.OnNextVolume = [](akw::TZipCommon*, std::string& name, int, bool exists, bool& cancel) {
      cancel = !exists;
    };
  }
  // Looks for the code anywhere in the list, whatever the file or the order; tests that care about
  // the order index errors directly.
  bool HasError(int code) const {
    return std::any_of(errors.begin(), errors.end(), [&](const Reported& r) { return r.code == code; });
  }
  std::string Errors() const {
    std::string s;
    for (const auto& r : errors) s += std::to_string(r.code) + " " + r.file + " " + r.ext + "; ";
    return s;
  }
};

// Files (content), folders ("<dir>") and links ("<link>target") below a folder.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keyed by the path relative to the root and sorted by the map, so two trees compare equal
  // whatever order their folders are read in.
  std::map<std::string, std::string> t;
  // A folder that was never created reads as an empty tree; the iterator below would throw on it.
  if (!fs::exists(root)) return t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as "<dir>" and its target lost.
    if (it->is_symlink()) {
      t[rel] = "<link>" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      t[rel] = "<dir>";
    } else {
      Bytes b = akwtest::ReadFile(it->path());
      t[rel] = std::string(b.begin(), b.end());
    }
  }
  return t;
}

// Runs the text through a shell and keeps just the exit code. Callers put paths in single quotes,
// since the shell would split them at a space.
int Sh(const std::string& cmd) { return morvex::test::RunShell(cmd).exitCode; }

}  // namespace

// One archive of the corpus, how to open it and which outside tool supplies the expected tree. An
// empty password means that none is given to either side.
struct CorpusCase {
  const char* archive;
  const char* password;
  char oracle;  // '7': 7zz (split sets, Deflate64, AES); 'a': unar (GBK names); else unzip
  const char* oracleArchive = nullptr;  // what the oracle reads, when not the archive itself
};

class UnzipCorpus : public ::testing::TestWithParam<CorpusCase> {};

// Extracts the archive twice, with TUnZip into "ours" and with the chosen tool into "ref", then
// walks the tool's tree and looks up each name in the library's.
TEST_P(UnzipCorpus, MatchesUnzipOr7Zip) {
  // Checked first, so a corpus without its marker file gives one plain failure here and not a row
  // of odd differences below.
  ASSERT_TRUE(fs::exists(CorpusDir() / "done.txt"));
  const CorpusCase& c = GetParam();
  {
    morvex::test::Sandbox box;
    const fs::path archive = CorpusDir() / c.archive;
    const fs::path oracleReads = c.oracleArchive ? CorpusDir() / c.oracleArchive : archive;
    const fs::path ours = box.Path("ours"), ref = box.Path("ref");
    Extraction x(archive, ours);
    // With an empty password the list stays empty, which is not the same as a list holding an
    // empty password.
    if (*c.password) x.z.Passwords = {c.password};
    int written = x.z.Extract();
    EXPECT_TRUE(x.errors.empty()) << c.archive << ": " << x.Errors();
    EXPECT_TRUE(x.boxes.empty()) << c.archive;
    std::string pw = *c.password ? std::string(c.password) : "";
    int rc;
    // '7' and 'a' pick their tools; another letter, such as the 'u' in the table, falls through to
    // unzip.
    if (c.oracle == '7')
      rc = Sh("LC_ALL=C.UTF-8 7zz x -bd -bso0 -bse0 -y " + (pw.empty() ? "" : "-p" + pw) + " -o'" +
              ref.string() + "' '" + oracleReads.string() + "'");
    else if (c.oracle == 'a')  // names in the system code page become UTF-8 on disk
      rc = Sh("unar -q -D -e GBK -o '" + ref.string() + "' '" + oracleReads.string() + "' >/dev/null 2>&1");
    else
      rc = Sh("unzip -qq -o " + (pw.empty() ? "" : "-P " + pw) + " '" + oracleReads.string() + "' -d '" +
              ref.string() + "' >/dev/null 2>&1");
    // A tool that failed may have left half a tree, and comparing with that would prove nothing.
    ASSERT_EQ(rc, 0) << c.archive;
    auto a = Tree(ours), b = Tree(ref);
    size_t files = 0;
    for (auto& [name, content] : b) {
      // rfind starting at 0 can match only at the front, so this is a prefix test. The mark is six
      // characters long, hence substr(6) below for the target.
      if (content.rfind("<link>", 0) == 0) {
        // A link entry is written as a plain file holding the link's target.
        EXPECT_EQ(a[name], content.substr(6)) << c.archive << " " << name;
        EXPECT_FALSE(fs::is_symlink(ours / name)) << c.archive << " " << name;
        ++files;
        continue;
      }
      // Asked with count before a[name] is used: the index operator would add the missing name,
      // and the size comparison after the loop would then come out even.
      ASSERT_TRUE(a.count(name)) << c.archive << ": missing " << name;
      // Compared as a bool to keep whole file contents out of the failure message.
      EXPECT_TRUE(a[name] == content) << c.archive << ": " << name << " differs";
      if (content != "<dir>") ++files;
    }
    // The loop has shown that each name of the reference is present, so equal sizes mean that the
    // library wrote nothing extra.
    EXPECT_EQ(a.size(), b.size()) << c.archive;
    // Extract counts files and not folders, so the "<dir>" entries were left out of the sum above.
    // Links count, as they are written as files.
    EXPECT_EQ(size_t(written), files) << c.archive;
    // Nothing of the temporary files stays behind.
    for (auto& [name, content] : a) EXPECT_EQ(name.find(akw::kPartialMarker), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipCorpus,
    ::testing::Values(CorpusCase{"stored.zip", "", 'u'}, CorpusCase{"deflate1.zip", "", 'u'},
                      CorpusCase{"deflate6.zip", "", 'u'}, CorpusCase{"deflate9.zip", "", 'u'},
                      CorpusCase{"zipcrypto.zip", "Secret", 'u'}, CorpusCase{"piped.zip", "", 'u'},
                      CorpusCase{"zip64.zip", "", 'u'}, CorpusCase{"gbk.zip", "", 'a'},
                      CorpusCase{"symlink.zip", "", 'u'}, CorpusCase{"comment.zip", "", 'u'},
                      CorpusCase{"split.zip", "", '7'}, CorpusCase{"deflate64.zip", "", '7'},
                      CorpusCase{"aes256.zip", "Secret", '7'}, CorpusCase{"aes128_stored.zip", "Secret", '7'},
                      CorpusCase{"utf8.zip", "", '7'}, CorpusCase{"aes192.zip", "Secret", '7'},
                      CorpusCase{"bsd_aes128.zip", "Secret", '7'},
                      CorpusCase{"bsd_aes256.zip", "Secret", '7'}, CorpusCase{"mixed.zip", "Secret", 'u'},
                      // A stub in front: offsets as they are (found by the rescan) and adjusted.
                      CorpusCase{"sfx.exe", "", 'u', "deflate6.zip"},
                      CorpusCase{"sfx_adj.exe", "", 'u', "deflate6.zip"}),
    [](const ::testing::TestParamInfo<CorpusCase>& i) {
      // GoogleTest wants letters and digits in the names of parameterised tests, so deflate6.zip
      // becomes deflate6_zip. Two archives whose names differ just in punctuation would clash.
      std::string n = i.param.archive;
      // The cast matters for bytes above 127: isalnum is undefined for a negative char.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Unzip, UpdateApplierSettingsOnFilesAndFolders) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Stored("a.txt", Bytes{'a'});
  zb.Dir("dir/");
  zb.Deflated("dir/b.txt", akwtest::TextLike(5000, 3));
  zb.Dir("empty/");
  akwtest::WriteFile(box.Path("u.zip"), zb.Build());
  Extraction x(box.Path("u.zip"), box.Path("TempRAR"), true);
  // Two files are counted, while the four end events below also cover the folders dir/ and empty/.
  EXPECT_EQ(x.z.Extract(), 2);
  EXPECT_TRUE(x.errors.empty()) << x.Errors();
  ASSERT_EQ(x.ends.size(), 4u);
  for (auto& [name, pass] : x.ends) EXPECT_TRUE(pass) << name;
  EXPECT_TRUE(fs::is_regular_file(box.Path("TempRAR/a.txt")));
  EXPECT_TRUE(fs::is_regular_file(box.Path("TempRAR/dir/b.txt")));
  EXPECT_TRUE(fs::is_directory(box.Path("TempRAR/empty")));
  // The stored date becomes the file's date.
  struct stat st;
  ASSERT_EQ(::stat(box.Path("TempRAR/a.txt").c_str(), &st), 0);
  struct tm tm;
  time_t t = st.st_mtime;
  // ZIP dates are local time without a zone, so the file's time is turned back into local time
  // before the year is read.
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2025);
}

// The lookalikes come first in the archive, so both are on disk when x.txt is extracted last. If
// its temporary file took either name, that file's content would be lost, which the single letters
// p and q would show.
TEST(Unzip, EntriesNamedLikeTemporaryFilesAreOrdinaryFiles) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Stored("x.txt.akwpart", Bytes{'p'});
  zb.Stored(std::string("x.txt") + akw::kPartialMarker, Bytes{'q'});
  zb.Stored("x.txt", Bytes{'x'});
  akwtest::WriteFile(box.Path("t.zip"), zb.Build());
  Extraction x(box.Path("t.zip"), box.Path("out"));
  EXPECT_EQ(x.z.Extract(), 3) << x.Errors();
  EXPECT_EQ(box.ReadFile("out/x.txt.akwpart"), "p");
  EXPECT_EQ(box.ReadFile(std::string("out/x.txt") + akw::kPartialMarker), "q");
  EXPECT_EQ(box.ReadFile("out/x.txt"), "x");
}

TEST(Unzip, OverwriteAndSkip) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Stored("a.txt", Bytes{'n', 'e', 'w'});
  akwtest::WriteFile(box.Path("u.zip"), zb.Build());
  box.WriteFile("out/a.txt", "old");
  {
    Extraction x(box.Path("u.zip"), box.Path("out"));
    // Set after construction, because the settings applied there overwrite, as the second block
    // shows. A skipped file is not counted, hence 0.
    x.z.OverwriteMode = akw::omSkip;
    EXPECT_EQ(x.z.Extract(), 0);
    EXPECT_EQ(box.ReadFile("out/a.txt"), "old");
  }
  {
    Extraction x(box.Path("u.zip"), box.Path("out"));
    EXPECT_EQ(x.z.Extract(), 1);
    EXPECT_EQ(box.ReadFile("out/a.txt"), "new");
  }
}

TEST(Unzip, NamesThatLeaveTheFolderAreRefused) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  // Both separators are used, and the climb may come after a step down: dir/../../evil3.txt goes
  // down one and up two, ending one folder above the output.
  const char* hostile[] = {"../evil1.txt",        "..\\evil2.txt",
                           "dir/../../evil3.txt", "\\\\server\\share\\evil4.txt",
                           "C:..\\evil5.txt",     "dir\\..\\..\\..\\evil6.txt"};
  for (const char* n : hostile) zb.Stored(n, Bytes{'x'});
  // Drive and root prefixes are removed, as the library always did: these stay inside.
  zb.Stored("C:\\x\\y.txt", Bytes{'y'});
  zb.Stored("/abs/z.txt", Bytes{'z'});
  zb.Stored("ok.txt", Bytes{'o'});
  akwtest::WriteFile(box.Path("h.zip"), zb.Build());
  // The output lies two folders below the sandbox root. The farthest climb,
  // dir\..\..\..\evil6.txt, goes down one and up three and so would land exactly in the root,
  // where the search at the end still finds it.
  fs::create_directories(box.Path("deep/out"));
  Extraction x(box.Path("h.zip"), box.Path("deep/out"));
  // The three are x/y.txt, abs/z.txt and ok.txt. Each refused name gives one errOpenFile and does
  // not stop the entries after it.
  EXPECT_EQ(x.z.Extract(), 3);
  EXPECT_EQ(std::count_if(x.errors.begin(), x.errors.end(),
                          [](const Reported& r) { return r.code == akw::errOpenFile; }),
            long(std::size(hostile)))
      << x.Errors();
  EXPECT_EQ(box.ReadFile("deep/out/x/y.txt"), "y");
  EXPECT_EQ(box.ReadFile("deep/out/abs/z.txt"), "z");
  EXPECT_EQ(box.ReadFile("deep/out/ok.txt"), "o");
  for (auto& e : fs::recursive_directory_iterator(box.Root()))
    EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
}

// Puts good entries before, between and after the damaged ones, so that the test shows both that
// each bad entry fails and that the extraction carries on behind it.
TEST(Unzip, DamagedAndHostileEntries) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  Bytes text = akwtest::TextLike(20000, 4);
  zb.Stored("first.txt", Bytes{'1'});
  // Two central entries sharing one local header: the second is refused.
  zb.Deflated("bomb.bin", Bytes(200000, 0));
  zb.Shared("bomb2.bin", 1);
  {
    auto& it = zb.Stored("short_stated.txt", text);  // stated size shorter than the data
    // The reference leads into the builder, so changes made before Build end up in the headers.
    // The blocks that follow work the same way, each bending one or more fields of an otherwise
    // valid entry.
    it.usize = 100;
  }
  {
    auto& it = zb.Deflated("short_deflate.txt", text);
    // The stream inflates to 20000 bytes, twenty times what the header now states.
    it.usize = 1000;
  }
  {
    auto& it = zb.Deflated("long_stated.txt", text);  // the stream ends before the stated size
    // 20010 bytes are stated and the stream yields 20000.
    it.usize = text.size() + 10;
  }
  {
    auto& it = zb.Stored("tiny_encrypted.txt", Bytes{1, 2, 3, 4, 5});  // below the 12-byte header
    it.flags = 1;
  }
  {
    auto& it = zb.Stored("tiny_aes.txt", Bytes(10, 7));  // below salt, verifier and code
    // At strength 3 the salt takes 16 bytes, the verifier 2 and the code 10, so 28 bytes are
    // needed before any data and just 10 are there.
    it.flags = 1;
    it.method = 99;
    it.extra = {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', 3, 8, 0};
  }
  {
    auto& it = zb.Stored("method7.txt", Bytes{'7'});
    it.method = 7;
  }
  {
    auto& it = zb.Stored("bad_extra.txt", Bytes{'e'});  // a field claiming more than is there
    // The field claims 0x00FF, that is 255 bytes, and 8 follow. The damage stays within the extra
    // field: the entry itself is still expected to pass.
    it.extra = {0x01, 0x00, 0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  }
  // 300 letters and the extension make 304 bytes, which cannot be created as a file name.
  zb.Stored(std::string(300, 'n') + ".txt", Bytes{'l'});  // longer than 255 bytes
  zb.Stored("last.txt", Bytes{'9'});
  akwtest::WriteFile(box.Path("d.zip"), zb.Build());
  // Put in place beforehand to see whether the failing entry of the same name destroys it.
  box.WriteFile("out/short_stated.txt", "kept");

  Extraction x(box.Path("d.zip"), box.Path("out"), true);
  // With neither a listed password nor an OnGetPassword handler, an enciphered entry could end
  // with the missing-event error before its size is looked at.
  x.z.Passwords = {"pw"};
  int n = x.z.Extract();
  std::map<std::string, bool> verdict;
  // Events carry a path in the system code page; OsPath makes it one for this system, and its last
  // part becomes the key.
  for (auto& [name, pass] : x.ends) verdict[fs::path(plat::OsPath(name)).filename().string()] = pass;
  EXPECT_TRUE(verdict["first.txt"]);
  EXPECT_TRUE(verdict["bomb.bin"]);
  EXPECT_TRUE(verdict["bad_extra.txt"]);
  EXPECT_TRUE(verdict["last.txt"]);
  // A name without any end event also reads as false here, since the index operator adds a false
  // value.
  for (const char* bad : {"short_stated.txt", "short_deflate.txt", "long_stated.txt", "tiny_encrypted.txt"})
    EXPECT_FALSE(verdict[bad]) << bad;
  // first.txt, bomb.bin, bad_extra.txt and last.txt.
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(fs::exists(box.Path("out/bomb2.bin")));
  EXPECT_FALSE(fs::exists(box.Path("out/short_deflate.txt")));
  EXPECT_FALSE(fs::exists(box.Path("out/long_stated.txt")));
  EXPECT_FALSE(fs::exists(box.Path("out/method7.txt")));
  // A failed entry leaves the file it would have replaced alone.
  EXPECT_EQ(box.ReadFile("out/short_stated.txt"), "kept");
  EXPECT_TRUE(x.HasError(akw::errBadLocalOffset)) << x.Errors();
  EXPECT_TRUE(x.HasError(akw::errUnsupportedMethod)) << x.Errors();
  EXPECT_TRUE(x.HasError(akw::errCrcCheck)) << x.Errors();
  EXPECT_TRUE(x.HasError(akw::errOpenFile)) << x.Errors();  // the long name
  for (auto& e : fs::directory_iterator(box.Path("out")))
    EXPECT_EQ(e.path().string().find(akw::kPartialMarker), std::string::npos) << e.path();
}

// Each case pairs an entry that has a wrong AES field with a plain ok.txt, so the expected outcome
// is the same for each: one error, one failed end, one file written.
TEST(Unzip, MalformedAesFieldsAreUnsupportedMethods) {
  // A field of another size, vendor or strength would size keys from an unchecked byte.
  const struct Case {
    const char* what;
    Bytes field;  // tag 0x9901, its size, its body
  } cases[] = {
      {"strength 255", {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', 255, 8, 0}},
      {"strength 0", {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', 0, 8, 0}},
      {"vendor AX", {0x01, 0x99, 7, 0, 2, 0, 'A', 'X', 3, 8, 0}},
      {"size 6", {0x01, 0x99, 6, 0, 2, 0, 'A', 'E', 3, 8}},
      {"size 8", {0x01, 0x99, 8, 0, 2, 0, 'A', 'E', 3, 8, 0, 0}},
  };
  for (const Case& c : cases) {
    morvex::test::Sandbox box;
    akwtest::ZipBuilder zb;
    auto& it = zb.Stored("aes.bin", akwtest::RandomBytes(100, 3));
    it.flags = 1;
    it.method = 99;
    it.extra = c.field;
    zb.Stored("ok.txt", Bytes{'o'});
    akwtest::WriteFile(box.Path("a.zip"), zb.Build());
    Extraction x(box.Path("a.zip"), box.Path("out"), true);
    int asked = 0;
    // Counts the questions. It must stay at 0: the field is to be refused before a password is
    // asked for.
    x.z.OnGetPassword = [&](akw::TZipCommon*, const std::string&, std::string&, bool&) { ++asked; };
    EXPECT_EQ(x.z.Extract(), 1) << c.what;
    ASSERT_FALSE(x.errors.empty()) << c.what;
    EXPECT_EQ(x.errors[0].code, akw::errUnsupportedMethod) << c.what << ": " << x.Errors();
    EXPECT_EQ(x.errors[0].file, "aes.bin") << c.what;
    EXPECT_EQ(asked, 0) << c.what;
    // The events follow the order in the archive, so index 0 is aes.bin and index 1 is ok.txt.
    ASSERT_EQ(x.ends.size(), 2u) << c.what;
    EXPECT_FALSE(x.ends[0].second) << c.what;
    EXPECT_TRUE(x.ends[1].second) << c.what;
    EXPECT_FALSE(fs::exists(box.Path("out/aes.bin"))) << c.what;
  }
}

TEST(Unzip, NamesAtTheLengthLimitAndNamesWithANulByte) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  // The longest stored names, with no room left in their file names for anything more.
  const std::string longest = std::string(251, 'n') + ".txt", inDir = "d/" + std::string(249, 'n') + ".txt";
  // This is one file name of 251 + 4 = 255 bytes. The second has 2 + 249 + 4 = 255 bytes for the
  // whole stored name and 253 for its last part. A temporary file named by adding a suffix to the
  // first could not be created.
  zb.Stored(longest, Bytes{'l'});
  zb.Stored(inDir, Bytes{'d'});
  zb.Stored("a.txt", Bytes{'a'});
  // Cut at the NUL on disk, these would name a.txt, or the folder above.
  zb.Stored(std::string("a.txt\0.bin", 10), Bytes{'0'});
  // The explicit lengths, 10 above and 9 here, carry the NUL and what follows it into the string;
  // built from the literal alone, the names would end before it.
  zb.Stored(std::string("..\0/x.txt", 9), Bytes{'1'});
  akwtest::WriteFile(box.Path("n.zip"), zb.Build());
  Extraction x(box.Path("n.zip"), box.Path("out"));
  EXPECT_EQ(x.z.Extract(), 3) << x.Errors();
  EXPECT_EQ(box.ReadFile("out/" + longest), "l");
  EXPECT_EQ(box.ReadFile("out/" + inDir), "d");
  // Would read "0" if the name with the NUL had been cut and written over this file.
  EXPECT_EQ(box.ReadFile("out/a.txt"), "a");
  EXPECT_EQ(std::count_if(x.errors.begin(), x.errors.end(),
                          [](const Reported& r) { return r.code == akw::errOpenFile; }),
            2)
      << x.Errors();
  EXPECT_FALSE(fs::exists(box.Path("x.txt")));
  for (auto& e : fs::recursive_directory_iterator(box.Path("out")))
    EXPECT_EQ(e.path().string().find(akw::kPartialMarker), std::string::npos) << e.path();
}

// Builds an ordinary archive, enciphers its header records in place and extracts both forms. The
// plain one serves as the control, so the two resulting trees must be equal.
TEST(Unzip, HeaderEncipheredRecordsListAndExtractLikeStandardOnes) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Stored("a.txt", Bytes{'a'});
  zb.Dir("dir/");
  zb.Deflated("dir/b.txt", akwtest::TextLike(20000, 9));
  zb.Deflated("empty.bin", {});  // a single empty final block
  const Bytes plain = zb.Build();
  Bytes z = plain;
  // The body after each signature, and the name after it, enciphered from the fixed key state.
  auto encipher = [&z](size_t at, size_t n) {
    // Each call starts from a fresh copy of the fixed state, so each record can be deciphered
    // without the ones before it.
    akw::TZipCrypto k = akw::TZipCrypto::HeaderState();
    for (size_t i = 0; i < n; ++i) {
      const uint8_t p = z[at + i];
      akw::TZipCrypto probe = k;
      // Deciphering 0 yields the bare key stream byte, which is then combined with the plain byte.
      // It runs on a copy, so whatever the call does to the keys is dropped and k moves on by the
      // plain byte alone.
      z[at + i] = uint8_t(p ^ probe.DecryptByte(0));
      k.UpdateKeys(p);
    }
  };
  // The end record is 22 bytes long when there is no archive comment, so it starts that far from
  // the end. Its field at 16 gives the start of the central directory and the one at 10 the number
  // of entries.
  const size_t end = z.size() - 22;
  size_t at = akw::GetLE32(&z[end + 16]);
  for (unsigned i = 0, n = akw::GetLE16(&z[end + 10]); i < n; ++i) {
    // The lengths and the local offset are read before anything is enciphered, because they lie
    // inside the part that is about to change.
    const size_t nl = akw::GetLE16(&z[at + 28]),
                 next = at + 46 + nl + akw::GetLE16(&z[at + 30]) + akw::GetLE16(&z[at + 32]);
    const size_t local = akw::GetLE32(&z[at + 42]);
    // The local header has 30 fixed bytes. Without the 4 of the signature 26 remain, and the name
    // follows them. For the central header below the same sum is 46 - 4 = 42. Extra fields,
    // comments and file data stay plain.
    encipher(local + 4, 26 + akw::GetLE16(&z[local + 26]));
    // The second signature byte marks the record as enciphered. Alternating by entry gives both
    // marks to both kinds of header: entry 0 has 0x4C locally and 0x4E centrally, entry 1 the
    // reverse.
    z[local + 1] = i % 2 ? 0x4E : 0x4C;
    encipher(at + 4, 42 + nl);
    z[at + 1] = i % 2 ? 0x4C : 0x4E;
    at = next;
  }
  // 22 - 4 = 18 bytes. Done after the loop has taken the entry count and the directory's start
  // from this record.
  encipher(end + 4, 18);
  z[end + 1] = 0x4C;
  akwtest::WriteFile(box.Path("plain.zip"), plain);
  akwtest::WriteFile(box.Path("enciphered.zip"), z);

  Extraction p(box.Path("plain.zip"), box.Path("plain"), true),
      x(box.Path("enciphered.zip"), box.Path("out"), true);
  EXPECT_EQ(p.z.Extract(), 3) << p.Errors();
  EXPECT_EQ(x.z.Extract(), 3) << x.Errors();
  EXPECT_TRUE(x.errors.empty()) << x.Errors();
  // Three files and the folder dir/.
  ASSERT_EQ(x.ends.size(), 4u);
  for (auto& [name, pass] : x.ends) EXPECT_TRUE(pass) << name;
  EXPECT_EQ(Tree(box.Path("out")), Tree(box.Path("plain")));
  EXPECT_TRUE(fs::is_regular_file(box.Path("out/empty.bin")));
  EXPECT_EQ(fs::file_size(box.Path("out/empty.bin")), 0u);
}

TEST(Unzip, CorruptAesAuthenticationCodeFailsTheEntry) {
  morvex::test::Sandbox box;
  // The change is made to a copy in memory, as other tests read the same corpus file.
  Bytes zip = akwtest::ReadFile(CorpusDir() / "aes256.zip");
  akwtest::LocalEntry e;
  ASSERT_TRUE(akwtest::FirstLocalEntry(zip, &e));
  // The compressed size includes the trailing authentication code, so the last byte of the entry's
  // data belongs to it. An exclusive or with a value other than 0 is sure to change it.
  zip[e.dataOffset + e.csize - 1] ^= 0x55;  // last byte of the code
  akwtest::WriteFile(box.Path("a.zip"), zip);
  Extraction x(box.Path("a.zip"), box.Path("out"), true);
  x.z.Passwords = {"Secret"};
  EXPECT_EQ(x.z.Extract(), 1);
  ASSERT_EQ(x.ends.size(), 2u);
  EXPECT_FALSE(x.ends[0].second);
  // The second entry has its own code and still passes, which accounts for the single file
  // written.
  EXPECT_TRUE(x.ends[1].second);
  EXPECT_FALSE(fs::exists(box.Path("out") / e.name));
}

// A password that the check byte of every enciphered entry refuses. Any wrong password passes that
// one-byte check once in 256 archives, and zip draws new header bytes each time the corpus is made.
std::string RefusedPassword(const Bytes& zip) {
  // Tries wrong0, wrong1 and so on until one is refused by each enciphered entry. There is no
  // upper bound; a candidate seldom passes, so few rounds are to be expected.
  for (int i = 0;; ++i) {
    std::string candidate = "wrong" + std::to_string(i);
    bool refused = true;
    akwtest::LocalEntry e;
    // Walks from one local header to the next by the stated sizes and ends where no local
    // signature follows, or as soon as one entry lets the candidate through.
    for (size_t off = 0; refused && akwtest::LocalEntryAt(zip, off, &e); off = e.dataOffset + e.csize) {
      // Plain entries, and those too short for the 12-byte header, have no check byte. The
      // continue still runs the loop's step to the next header.
      if (!(e.flags & 1) || e.csize < 12) continue;
      akw::TZipCrypto cipher;
      cipher.InitKeys(candidate);
      uint8_t head[12];
      std::copy_n(zip.begin() + long(e.dataOffset), 12, head);
      cipher.Decipher(head, 12);
      // Offset 11 is the high byte of the time field. Archives written with data descriptors use
      // it for the check because the CRC is not yet known, so the candidate has to fail against
      // both values.
      const uint8_t timeHigh = uint8_t(akwtest::Le(zip, off + 11, 1));
      refused = head[11] != uint8_t(e.crc >> 24) && head[11] != timeHigh;
    }
    if (refused) return candidate;
  }
}

TEST(Unzip, PasswordsFromTheListAndTheEvent) {
  morvex::test::Sandbox box;
  const fs::path archive = CorpusDir() / "zipcrypto.zip";
  const std::string wrong = RefusedPassword(akwtest::ReadFile(archive));
  {
    Extraction x(archive, box.Path("none"));
    // No list and no handler: the error's extra text names the event that would have been needed.
    EXPECT_EQ(x.z.Extract(), 0);
    EXPECT_TRUE(x.HasError(akw::errEventMissing)) << x.Errors();
    EXPECT_EQ(x.errors[0].ext, "OnGetPassword");
  }
  {
    Extraction x(archive, box.Path("asked"));
    int asked = 0;
    x.z.OnGetPassword = [&](akw::TZipCommon*, const std::string&, std::string& pw, bool& again) {
      // Wrong at the first question and right at the second, so the retry after a refused password
      // is covered too.
      pw = ++asked == 1 ? wrong : "Secret";
    };
    EXPECT_EQ(x.z.Extract(), 2);
    // Two files were written and two questions asked, one of them answered wrongly, so the second
    // file was opened with the password kept from the first.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(x.HasError(akw::errInvalidPassword));
    ASSERT_FALSE(x.z.Passwords.empty());
    EXPECT_EQ(x.z.Passwords.front(), "Secret");
  }
}

// An entry enciphered with "Secret" whose header also passes the one-byte check under the empty
// password: the right password from the list must be the one that deciphers it.
TEST(Unzip, NoCurrentPasswordIsNotTheEmptyPassword) {
  morvex::test::Sandbox box;
  const Bytes plain = akwtest::TextLike(500, 3);
  akwtest::ZipBuilder zb;
  akwtest::ZipBuilder::Item& it = zb.Stored("secret.txt", plain);
  // The check byte is the top byte of the CRC of the plain data.
  const uint8_t check = uint8_t(it.crc >> 24);
  // Takes the bytes by value and returns them enciphered, starting from the password's keys on
  // each call. As above, the key stream byte comes from a copy and the real keys advance by the
  // plain byte.
  auto encipher = [](const std::string& password, Bytes bytes) {
    akw::TZipCrypto k;
    k.InitKeys(password);
    for (auto& b : bytes) {
      akw::TZipCrypto probe = k;
      const uint8_t p = b;
      b = p ^ probe.DecryptByte(0);
      k.UpdateKeys(p);
    }
    return bytes;
  };
  Bytes header(12, 0);
  // The last header byte holds the check value, so "Secret" passes by construction; the search
  // below varies the first two bytes until the empty password passes as well.
  header[11] = check;
  for (uint32_t i = 0;; ++i) {
    // Two bytes give 65536 headers, and about one in 256 should do, so a hit normally comes early.
    // The limit keeps a broken cipher from looping for ever.
    ASSERT_LT(i, 65536u) << "no header that the empty password also passes";
    header[0] = uint8_t(i);
    header[1] = uint8_t(i >> 8);
    Bytes probe = encipher("Secret", header);
    akw::TZipCrypto empty;
    empty.InitKeys("");
    empty.Decipher(probe.data(), probe.size());
    if (probe[11] == check) break;
  }
  Bytes whole = header;
  whole.insert(whole.end(), plain.begin(), plain.end());
  // Header and data are enciphered in one run, since the keys left by the header go on into the
  // data. The first 12 bytes come out as they did in the search, so the chosen header keeps its
  // property.
  it.data = encipher("Secret", whole);
  it.flags |= 1;
  akwtest::WriteFile(box.Path("e.zip"), zb.Build());

  Extraction x(box.Path("e.zip"), box.Path("out"));
  x.z.Passwords = {"Secret"};
  EXPECT_EQ(x.z.Extract(), 1) << x.Errors();
  // Had the empty password been taken as the current one, it would have passed the check byte, and
  // the garbled text would have failed the CRC.
  EXPECT_TRUE(x.errors.empty()) << x.Errors();
  EXPECT_EQ(box.ReadFile("out/secret.txt"), std::string(plain.begin(), plain.end()));
}

TEST(Unzip, SplitSetWithoutVolumeEvent) {
  morvex::test::Sandbox box;
  Extraction x(CorpusDir() / "split.zip", box.Path("out"));
  // Removes the handler set by the constructor. The return value is not looked at; what counts is
  // the error and that far.bin, left without its later volumes, is not kept.
  x.z.OnNextVolume = nullptr;
  x.z.Extract();
  EXPECT_TRUE(x.HasError(akw::errEventMissing)) << x.Errors();
  EXPECT_FALSE(fs::exists(box.Path("out/far.bin")));
}

TEST(Unzip, LocalHeaderModeTreatsTrailingSeparatorsAsFolders) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  // A local header has no attribute field, so the trailing slash is the one sign that this empty
  // entry is a folder.
  zb.Stored("dir/", {});
  zb.Deflated("dir/a.txt", akwtest::TextLike(3000, 5));
  zb.Stored("b.txt", Bytes{'b'});
  akwtest::WriteFile(box.Path("l.zip"), zb.Build(false));
  Extraction x(box.Path("l.zip"), box.Path("out"), true);
  // Extracted although no OnCorruptZipHeader handler is set: the library goes on by itself, and
  // the folder is again not counted.
  EXPECT_EQ(x.z.Extract(), 2) << x.Errors();
  EXPECT_TRUE(fs::is_directory(box.Path("out/dir")));
  EXPECT_EQ(box.ReadFile("out/b.txt"), "b");
  Bytes a = akwtest::TextLike(3000, 5);
  EXPECT_EQ(box.ReadFile("out/dir/a.txt"), std::string(a.begin(), a.end()));

  // A handler told of the missing directory that leaves Cancel set stops the extraction.
  Extraction y(box.Path("l.zip"), box.Path("refused"));
  akw::THeaderTypeState seen;
  // The flag is left unnamed and untouched, so it keeps the value the library gave it. The state
  // received must hold htLocal and nothing else.
  y.z.OnCorruptZipHeader = [&](akw::TZipCommon*, akw::THeaderTypeState h, bool&) { seen = h; };
  EXPECT_EQ(y.z.Extract(), 0);
  EXPECT_TRUE(seen == akw::THeaderTypeState{akw::htLocal});
  EXPECT_FALSE(fs::exists(box.Path("refused/b.txt")));
}

namespace {
// The disk fills up after `room` bytes of output.
class FullDiskUnZip : public akw::TUnZip {
 public:
  int64_t room = 0;
  // Refuses a block as a whole if it does not fit. Room shrinks just for blocks that are let
  // through, so after big.bin has failed there is still space for the one byte of small.txt.
  int64_t WriteBlock(uint8_t* buf, int64_t n, akw::IDecipher* cipher) override {
    if (n > room) {
      // first.txt had already been counted. Clearing the count here is why Extract ends with 1,
      // for small.txt alone.
      FilesWritten = 0;
      RaiseArchiveError(FArchiveFile, OutputName, "0", akw::errDiskFull);
      return 0;
    }
    room -= n;
    return TUnZip::WriteBlock(buf, n, cipher);
  }
};
}  // namespace

TEST(Unzip, FullDiskAndShortWritesFailTheEntryAndGoOn) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  Bytes big = akwtest::Mixed(300000, 6);
  zb.Stored("first.txt", Bytes{'f'});
  zb.Deflated("big.bin", big);
  zb.Stored("small.txt", Bytes{'s'});
  akwtest::WriteFile(box.Path("f.zip"), zb.Build());
  box.WriteFile("out/big.bin", "previous");
  {
    // Set up by hand because Extraction holds a plain TUnZip and could not use the overridden
    // WriteBlock.
    FullDiskUnZip z;
    z.room = 100000;
    std::vector<int> codes;
    std::vector<std::string> boxes;
    z.SetArchiveFile(akwtest::Text(box.Path("f.zip").string()));
    z.SetExtractDir(akwtest::Text(box.Path("out").string()));
    z.FileSpec = {"*.*"};
    z.OnError = [&](akw::TZipCommon*, const std::string&, const std::string&, const std::string&, int c) {
      codes.push_back(c);
    };
    z.MessageBox = [&](const std::string&, const std::string& t, bool) {
      boxes.push_back(t);
      return akw::TMsgBoxResult::OK;
    };
    // A full disk starts the count of files written again.
    EXPECT_EQ(z.Extract(), 1);
    EXPECT_NE(std::find(codes.begin(), codes.end(), akw::errDiskFull), codes.end());
    // One box for the whole run: the entry after the failed one does not bring up another.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Disk full");
    EXPECT_EQ(box.ReadFile("out/big.bin"), "previous");
    EXPECT_EQ(box.ReadFile("out/small.txt"), "s");
  }
  {
    // A real short write: the file size limit of the process.
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit kills the process by default. With the signal ignored, the
    // write fails instead and the library can report it.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Just the soft limit is lowered, so it can be raised again. It applies to each file by
    // itself: the 300000 bytes of big.bin exceed it and the one-byte files do not.
    lim.rlim_cur = 150000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Extraction x(box.Path("f.zip"), box.Path("out"));
    int n = x.z.Extract();
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and signal handling belong to the whole process, so both are put back before the
    // checks and before any later test writes a file.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(n, 2);  // first.txt and small.txt: the failed entry is taken off once
    EXPECT_TRUE(x.HasError(akw::errWriteFile)) << x.Errors();
    EXPECT_EQ(box.ReadFile("out/big.bin"), "previous");
    for (auto& e : fs::directory_iterator(box.Path("out")))
      EXPECT_EQ(e.path().string().find(akw::kPartialMarker), std::string::npos) << e.path();
  }
}

TEST(Unzip, ReadOnlyOutputsAreReplacedOnlyAfterAConfirmedOverwrite) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Stored("ro.txt", Bytes{'n', 'e', 'w'});
  zb.Stored("rw.txt", Bytes{'n', 'e', 'w'});
  akwtest::WriteFile(box.Path("r.zip"), zb.Build());
  box.WriteFile("out/ro.txt", "old");
  box.WriteFile("out/rw.txt", "old");
  fs::permissions(box.Path("out/ro.txt"), fs::perms::owner_read | fs::perms::group_read);
  {
    Extraction x(box.Path("r.zip"), box.Path("out"));
    // Overwriting is on, yet the read-only file is refused with one error, while rw.txt after it
    // is replaced.
    EXPECT_EQ(x.z.Extract(), 1);
    ASSERT_EQ(x.errors.size(), 1u) << x.Errors();
    EXPECT_EQ(x.errors[0].code, akw::errOpenFile);
    EXPECT_EQ(box.ReadFile("out/ro.txt"), "old");
    EXPECT_EQ(box.ReadFile("out/rw.txt"), "new");
  }
  {
    Extraction x(box.Path("r.zip"), box.Path("out"));
    x.z.ConfirmOverwrites = true;
    // Choosing omOverwrite in the event is the confirmation. It is asked for both files, and this
    // time the read-only one is replaced as well.
    x.z.OnFileExists = [](akw::TZipCommon*, const std::string&, std::string&, akw::TOverwriteMode& m) {
      m = akw::omOverwrite;
    };
    EXPECT_EQ(x.z.Extract(), 2) << x.Errors();
    EXPECT_EQ(box.ReadFile("out/ro.txt"), "new");
  }
}

namespace {
// Output that fails the way an application's handler can: by throwing.
class ThrowingUnZip : public akw::TUnZip {
 public:
  int64_t WriteBlock(uint8_t* buf, int64_t n, akw::IDecipher* cipher) override {
    // The base class writes first, so the temporary file already holds data when the exception
    // passes through.
    TUnZip::WriteBlock(buf, n, cipher);
    throw std::runtime_error("handler failed");
  }
};
}  // namespace

TEST(Unzip, AnExceptionMidEntryLeavesNoTemporaryFile) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Deflated("big.bin", akwtest::Mixed(100000, 2));
  akwtest::WriteFile(box.Path("t.zip"), zb.Build());
  box.WriteFile("out/big.bin", "previous");
  ThrowingUnZip z;
  z.SetArchiveFile(akwtest::Text(box.Path("t.zip").string()));
  z.SetExtractDir(akwtest::Text(box.Path("out").string()));
  z.FileSpec = {"*.*"};
  // Extract returns normally, so the exception does not reach the caller.
  EXPECT_EQ(z.Extract(), 0);  // nothing was written
  EXPECT_EQ(box.ReadFile("out/big.bin"), "previous");
  for (auto& e : fs::directory_iterator(box.Path("out")))
    EXPECT_EQ(e.path().string().find(akw::kPartialMarker), std::string::npos) << e.path();
}

TEST(Unzip, LegacyMethodsGiveWhat7ZipReadsFromTheDeflate64Copy) {
  // The PKZIP archives hold the same three files as deflate64.zip, under varying names.
  const fs::path legacy = akwtest::LegacyFixtureDir();
  morvex::test::Sandbox box;
  ASSERT_EQ(Sh("7zz x -bd -bso0 -bse0 -y -o'" + box.Path("ref").string() + "' '" +
               (legacy / "deflate64.zip").string() + "'"),
            0);
  // Compares contents without names, as the names vary between the archives. A multiset keeps
  // equal contents apart, where a set would hide a missing duplicate.
  std::multiset<std::string> expect;
  for (auto& [name, content] : Tree(box.Path("ref")))
    if (content != "<dir>") expect.insert(content);
  ASSERT_EQ(expect.size(), 3u);
  for (const char* name : {"shrink.zip", "reduce1.zip", "reduce2.zip", "implode.zip", "deflate64.zip"}) {
    // A folder for each archive, so files left by one cannot stand in for those of the next.
    const fs::path out = box.Path(std::string("out_") + name);
    Extraction x(legacy / name, out, true);
    EXPECT_EQ(x.z.Extract(), 3) << name << ": " << x.Errors();
    EXPECT_TRUE(x.errors.empty()) << name << ": " << x.Errors();
    std::multiset<std::string> got;
    for (auto& [n, content] : Tree(out))
      if (content != "<dir>") got.insert(content);
    EXPECT_TRUE(got == expect) << name;
  }
}

TEST(Unzip, ProgressRenameAndCancel) {
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  zb.Deflated("one.bin", akwtest::Mixed(200000, 7));
  zb.Deflated("two.bin", akwtest::Mixed(200000, 8));
  akwtest::WriteFile(box.Path("p.zip"), zb.Build());
  {
    // Progress reaches the whole archive; an existing output is renamed by OnFileExists.
    box.WriteFile("out/one.bin", "existing");
    Extraction x(box.Path("p.zip"), box.Path("out"));
    x.z.ConfirmOverwrites = true;
    // Changes just the name and leaves the mode alone. For out/one.bin the output becomes
    // out/one.bin.new; two.bin does not exist yet and keeps its name.
    x.z.OnFileExists = [&](akw::TZipCommon*, const std::string& name, std::string& nn,
                           akw::TOverwriteMode& mode) { nn = name + ".new"; };
    // Starts below 0 so that a first report of 0 percent counts as rising. Repeated values are
    // accepted; a step back is not.
    int last = -1;
    bool monotonic = true;
    x.z.OnProgress = [&](akw::TZipCommon*, uint8_t, uint8_t byArchive) {
      monotonic = monotonic && byArchive >= last;
      last = byArchive;
    };
    EXPECT_EQ(x.z.Extract(), 2) << x.Errors();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last, 100);
    EXPECT_EQ(box.ReadFile("out/one.bin"), "existing");
    Bytes one = akwtest::Mixed(200000, 7);
    EXPECT_EQ(box.ReadFile("out/one.bin.new"), std::string(one.begin(), one.end()));
  }
  {
    // Cancelling from a progress event ends the extraction; the entry is not kept.
    Extraction x(box.Path("p.zip"), box.Path("cancelled"));
    // Cancels at the first report, in the middle of one.bin, so that file is dropped and two.bin
    // does not appear.
    x.z.OnProgress = [&](akw::TZipCommon* s, uint8_t, uint8_t) { s->SetCancel(true); };
    EXPECT_EQ(x.z.Extract(), 0);
    EXPECT_TRUE(x.HasError(akw::errUserCanceled));
    EXPECT_FALSE(fs::exists(box.Path("cancelled/one.bin")));
    EXPECT_FALSE(fs::exists(box.Path("cancelled/two.bin")));
  }
}

TEST(ZipExtra, FieldsAreReadWithinTheirOwnSize) {
  // Puts the tag and the size of the body in front of it, low byte first, so the size is right by
  // construction; the damaged field further down is written out by hand.
  auto field = [](uint16_t tag, const Bytes& body) {
    Bytes f = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(body.size()), uint8_t(body.size() >> 8)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  auto le64 = [](uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
  };
  {
    // Local Zip64: both sizes present, uncompressed first.
    akw::TZipEntryValues v;
    // 0xFFFFFFFF in a 32-bit size says that the real value is in the Zip64 field.
    v.UncompressedSize = v.CompressedSize = 0xFFFFFFFFu;
    Bytes body = le64(0x123456789ull);
    Bytes c = le64(0x23456789Aull);
    body.insert(body.end(), c.begin(), c.end());
    Bytes x = field(0x0001, body);
    akw::ParseZipExtra(x.data(), x.size(), false, v);
    EXPECT_EQ(v.UncompressedSize, 0x123456789ull);
    EXPECT_EQ(v.CompressedSize, 0x23456789Aull);
  }
  {
    // Central Zip64 holding only the local header offset.
    akw::TZipEntryValues v;
    // Neither size holds the marker, so the field's only 8 bytes belong to the offset. A reader
    // that expected fixed positions would put them into the uncompressed size.
    v.UncompressedSize = 10;
    v.CompressedSize = 8;
    v.LocalOffset = 0xFFFFFFFFu;
    Bytes x = field(0x0001, le64(0x100000000ull));
    akw::ParseZipExtra(x.data(), x.size(), true, v);
    EXPECT_EQ(v.UncompressedSize, 10u);
    EXPECT_EQ(v.CompressedSize, 8u);
    EXPECT_EQ(v.LocalOffset, 0x100000000ull);
  }
  {
    // The library's own high words, then a valid AES field.
    akw::TZipEntryValues v;
    v.CompressedSize = 5;
    v.UncompressedSize = 6;
    v.LocalOffset = 7;
    // Three 16-bit words, compressed size first, unlike in Zip64. The 1 goes above the stored 5,
    // giving 4294967296 + 5 = 4294967301.
    Bytes x = field(0x0064, {1, 0, 2, 0, 3, 0});
    Bytes aes = field(0x9901, {2, 0, 'A', 'E', 3, 8, 0});
    x.insert(x.end(), aes.begin(), aes.end());
    akw::ParseZipExtra(x.data(), x.size(), true, v);
    EXPECT_EQ(v.CompressedSize, (1ull << 32) | 5);
    EXPECT_EQ(v.UncompressedSize, (2ull << 32) | 6);
    EXPECT_EQ(v.LocalOffset, (3ull << 32) | 7);
    EXPECT_TRUE(v.HasAes);
    EXPECT_FALSE(v.BadAes);
    EXPECT_EQ(v.Aes.Strength, 3);
    EXPECT_EQ(v.Aes.Method, 8);
  }
  {
    // A Zip64 field too short for the value it should hold, an AES field of the wrong size,
    // then a field claiming more than is left: nothing is read past any field's end.
    akw::TZipEntryValues v;
    v.UncompressedSize = 0xFFFFFFFFu;
    // Four bytes where eight are needed: the size keeps its marker value and is not half filled.
    Bytes x = field(0x0001, {1, 2, 3, 4});
    Bytes aes = field(0x9901, {2, 0, 'A', 'E', 3, 8});
    x.insert(x.end(), aes.begin(), aes.end());
    // Claims 255 bytes with 2 left. StrongEncryption staying false shows that the field is not
    // taken into account.
    Bytes tail = {0x17, 0x00, 0xFF, 0x00, 1, 2};
    x.insert(x.end(), tail.begin(), tail.end());
    akw::ParseZipExtra(x.data(), x.size(), false, v);
    EXPECT_EQ(v.UncompressedSize, 0xFFFFFFFFu);
    // Both flags are set: the entry is known to be AES, and known to have a field that cannot be
    // used.
    EXPECT_TRUE(v.HasAes);
    EXPECT_TRUE(v.BadAes);
    EXPECT_FALSE(v.StrongEncryption);
  }
}

TEST(ZipNames, WhichNamesLeaveTheExtractionFolder) {
  // With storedDirs the whole path counts: one drive prefix is dropped, a second one, as in
  // C:\D:\x, is refused, and a/../x is refused although it would end inside. Without it just the
  // last part counts, so a\..\b.txt stays. Dots within a longer name, as in ..a, are harmless.
  struct Case {
    const char* name;
    bool storedDirs, leaves;
  } cases[] = {
      {"a\\b.txt", true, false},      {"C:\\x\\y.txt", true, false},
      {"\\x.txt", true, false},       {"C:x.txt", true, false},
      {"..\\x.txt", true, true},      {"a\\..\\..\\x", true, true},
      {"a/../x", true, true},         {"\\\\server\\share\\x", true, true},
      {"C:..\\x", true, true},        {"C:\\D:\\x", true, true},
      {"a\\b:stream", true, true},    {"..", false, true},
      {"a\\..\\b.txt", false, false}, {"..a\\b..\\c..", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(akw::NameLeavesExtractDir(c.name, c.storedDirs), c.leaves) << c.name << " " << c.storedDirs;
  // A NUL byte ends the name on disk early.
  EXPECT_TRUE(akw::NameLeavesExtractDir(std::string("a.txt\0.bin", 10), true));
  // Refused even when nothing but NUL bytes follows the name and the stored folders are ignored.
  EXPECT_TRUE(akw::NameLeavesExtractDir(std::string("d\\a\0\0", 5), false));
}

TEST(Unzip, FoldersWithChineseNamesAreGbkTextsAndUtf8OnDisk) {
  // The update applier's program folder may have a Chinese name: the library takes paths in
  // the system code page and the names on disk are UTF-8.
  morvex::test::Sandbox box;
  const fs::path folder = box.Path("更新");
  fs::create_directories(folder);
  fs::copy_file(CorpusDir() / "stored.zip", folder / "包.zip");
  std::string archiveGbk, dirGbk;
  ASSERT_TRUE(plat::FromNativePath((folder / "包.zip").string(), archiveGbk));
  ASSERT_TRUE(plat::FromNativePath((folder / "输出").string(), dirGbk));
  ASSERT_NE(archiveGbk, (folder / "包.zip").string());  // really a GBK text

  // Built with empty paths for the sake of its settings and handlers; the two calls below then
  // hand over the GBK texts directly.
  Extraction x{fs::path(), fs::path()};
  x.z.SetArchiveFile(archiveGbk);
  x.z.SetExtractDir(dirGbk);
  // Any count above 0 will do here, since the comparison with unzip's tree checks the exact files.
  EXPECT_GT(x.z.Extract(), 0) << x.Errors();
  EXPECT_TRUE(x.errors.empty()) << x.Errors();
  EXPECT_EQ(Sh("unzip -qq -o '" + (folder / "包.zip").string() + "' -d '" + box.Path("ref").string() + "'"),
            0);
  EXPECT_EQ(Tree(folder / "输出"), Tree(box.Path("ref")));
}

TEST(Unzip, Utf8NamesReachTheDiskAsTheyStand) {
  // 7-Zip flags names outside ASCII as UTF-8; one of them has no GBK form at all.
  morvex::test::Sandbox box;
  const std::vector<std::string> names = {"smile😀.txt", "文件.txt", "目录/über.txt"};
  for (size_t i = 0; i < names.size(); ++i) {
    fs::create_directories(box.Path("src/" + names[i]).parent_path());
    akwtest::WriteFile(box.Path("src/" + names[i]), akwtest::TextLike(300 + i, uint32_t(i)));
  }
  // Run from inside src, so the stored names are relative to it and the two trees can be compared
  // directly.
  ASSERT_EQ(Sh("cd '" + box.Path("src").string() + "' && 7zz a -bd -bso0 -bse0 -tzip ../u.zip ."), 0);
  const Bytes zip = akwtest::ReadFile(box.Path("u.zip"));
  ASSERT_GT(zip.size(), 30u);
  // The flags are at offsets 6 and 7, low byte first, so the UTF-8 flag 0x0800 shows up as 0x08 in
  // byte 7. Without it the test would go through the code page instead.
  ASSERT_TRUE(zip[7] & 0x08) << "the first entry is not flagged UTF-8";

  Extraction x(box.Path("u.zip"), box.Path("out"), true);
  EXPECT_EQ(x.z.Extract(), 3);
  EXPECT_TRUE(x.errors.empty()) << x.Errors();
  EXPECT_EQ(Tree(box.Path("out")), Tree(box.Path("src")));
  // Events get the names in the system code page, as far as it holds them.
  std::set<std::string> ended;
  // Keeps what follows the last backslash. If there is none, npos + 1 wraps to 0 and the whole
  // name is taken.
  for (auto& [name, pass] : x.ends) ended.insert(name.substr(name.find_last_of('\\') + 1));
  EXPECT_TRUE(ended.count(*plat::Utf8ToGbk("文件.txt")));
  // The character without a GBK form becomes a single question mark in the event, while the file
  // on disk keeps its real name.
  EXPECT_TRUE(ended.count("smile?.txt"));
}

TEST(Unzip, NamesWithoutAValidFormFailClearly) {
  // The same byte can be wrong in either encoding, so each case states its flags. The overlong
  // slash matters because a lenient decoder would turn it into a separator after the name had been
  // checked.
  struct Case {
    const char* what;
    std::string name;
    uint16_t flags;
    const char* onDisk;  // nullptr: the entry fails
  };
  const Case cases[] = {
      {"UTF-8 flagged, not UTF-8", "bad\xFF.txt", 0x0800, nullptr},
      {"UTF-8 flagged, overlong slash", "a\xC0\xAF.txt", 0x0800, nullptr},
      {"OEM, not GBK", "bad\xFF.txt", 0, nullptr},
      {"OEM, GBK", "\xCE\xC4.txt", 0, "文.txt"},
      {"UTF-8 flagged, no GBK form", "😀.txt", 0x0800, "😀.txt"},
  };
  for (const Case& c : cases) {
    morvex::test::Sandbox box;
    akwtest::ZipBuilder zb;
    zb.Stored(c.name, Bytes{'x'}).flags = c.flags;
    akwtest::WriteFile(box.Path("n.zip"), zb.Build());
    Extraction x(box.Path("n.zip"), box.Path("out"));
    const int written = x.z.Extract();
    if (c.onDisk) {
      EXPECT_EQ(written, 1) << c.what << ": " << x.Errors();
      EXPECT_TRUE(fs::is_regular_file(box.Path(std::string("out/") + c.onDisk))) << c.what;
    } else {
      EXPECT_EQ(written, 0) << c.what;
      EXPECT_TRUE(x.HasError(akw::errOpenFile)) << c.what << ": " << x.Errors();
      // The output folder may or may not have been created, but nothing may be in it.
      EXPECT_FALSE(fs::exists(box.Path("out")) && !fs::is_empty(box.Path("out"))) << c.what;
    }
  }
}

TEST(Unzip, DamagedArchivesExtractWhatTheyCanAndSaySo) {
  morvex::test::Sandbox box;
  fs::create_directories(box.Path("src"));
  for (const char* n : {"a.txt", "b.txt", "c.txt"})
    akwtest::WriteFile(box.Path(std::string("src/") + n), akwtest::TextLike(1000, uint32_t(n[0])));
  // Stored without compression or extra fields, so the sizes in the file are known exactly: 1000
  // bytes of data for each entry.
  ASSERT_EQ(Sh("cd '" + box.Path("src").string() + "' && zip -q -X -0 ../whole.zip a.txt b.txt c.txt"), 0);
  {
    Extraction whole(box.Path("whole.zip"), box.Path("whole"));
    EXPECT_EQ(whole.z.Extract(), 3);
    EXPECT_TRUE(whole.errors.empty()) << whole.Errors();
  }
  // A download cut short: no end record, no central directory, the last entry incomplete.
  ASSERT_EQ(Sh("cd '" + box.Path("").string() + "' && head -c -200 whole.zip > cut.zip"), 0);
  {
    // The directory takes 3 x (46 + 5) bytes and the end record 22, together 175. Cutting 200 also
    // removes the last 25 bytes of c.txt, so a.txt and b.txt are whole and the third entry fails.
    Extraction cut(box.Path("cut.zip"), box.Path("cut"));
    EXPECT_EQ(cut.z.Extract(), 2);
    EXPECT_TRUE(cut.HasError(akw::errDamagedArchive)) << cut.Errors();
    EXPECT_EQ(Tree(box.Path("cut")),
              (std::map<std::string, std::string>{{"a.txt", Tree(box.Path("src"))["a.txt"]},
                                                  {"b.txt", Tree(box.Path("src"))["b.txt"]}}));
  }
  // A local header whose name is not the one its central header gives.
  Bytes zip = akwtest::ReadFile(box.Path("whole.zip"));
  const std::string bytes(zip.begin(), zip.end());
  const size_t at = bytes.find("b.txt");  // the local header's copy comes first
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'x';
  akwtest::WriteFile(box.Path("differs.zip"), zip);
  Extraction differs(box.Path("differs.zip"), box.Path("differs"));
  EXPECT_EQ(differs.z.Extract(), 3);
  ASSERT_TRUE(differs.HasError(akw::errDamagedArchive)) << differs.Errors();
  // The mismatch is reported once, under the central header's name, but the entry is still
  // extracted, under the local name x.txt.
  EXPECT_EQ(differs.errors.size(), 1u) << differs.Errors();
  EXPECT_EQ(differs.errors[0].file, "b.txt");
  EXPECT_TRUE(fs::is_regular_file(box.Path("differs/x.txt")));
}

TEST(Unzip, ManyFilesInOneFolderCostNoFolderReadEach) {
  // Every new output and temporary name is looked up without case; that used to read the
  // whole folder each time, so the time grew with the square of the folder's size.
  constexpr int kFiles = 2000;  // a folder read per name would show as 2000 reads
  morvex::test::Sandbox box;
  akwtest::ZipBuilder zb;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%05d.txt", i);
    zb.Stored(name, Bytes{uint8_t('a' + i % 26)});
  }
  akwtest::WriteFile(box.Path("many.zip"), zb.Build());
  Extraction x(box.Path("many.zip"), box.Path("out"));
  // The counter keeps running across tests, so the difference is what belongs to this extraction.
  const uint64_t before = plat::CaseLookupFolderReads();
  EXPECT_EQ(x.z.Extract(), kFiles);
  const uint64_t reads = plat::CaseLookupFolderReads() - before;
  EXPECT_TRUE(x.errors.empty()) << x.Errors();
  // A fixed bound, not tied to kFiles: it fails as soon as reads grow with the number of files.
  EXPECT_LE(reads, 2u) << "folder reads for " << kFiles << " files";
  // Counts what is really in the folder, so a lookup that wrongly matched two names and overwrote
  // a file would show here.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.Path("out/many")), fs::directory_iterator()), kFiles);
}
