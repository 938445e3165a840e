#include "hawser/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hawser/tests/test_folder.h"

namespace hawser {
namespace {

using test::DumpCfg;
using test::MakeCfg;
using test::TestFolder;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.UseAsEngineFolder(); }
  bool OpenAndRead(CSettingsFile& f, bool* header = nullptr, bool* records = nullptr) {
    if (!f.Open(dir.Stored("rivlo.cfg"))) return false;
    bool h = f.ReadHeader();
    bool r = f.ReadRecords();
    if (header) *header = h;
    if (records) *records = r;
    return true;
  }
  uintmax_t Size() { return std::filesystem::file_size(dir.Path("rivlo.cfg")); }
  TestFolder dir;
};

TEST_F(SettingsFileTest, ReadsHeaderAndRecordsWrittenFromTheLayout) {
  MakeCfg(dir, "rivlo.cfg", R"({"stun":"192.0.2.7","tracker":"352430272","peer_id":"RiV0222-ABCDEF12340A",
    "port":23456,"reserved":4660,"announce":1700000000,
    "records":[{"path":"/srv/a.avi","hash":"00112233445566778899AABBCCDDEEFF00112233","kind":"upload",
                "state":5,"name":"a","published":1},
               {"path":"/srv/b.iso","url":"http://example.test/b.iso","referer":"http://example.test/",
                "fourth":"x","kind":"httpdownload","state":3,"segments":4}]})");
  CSettingsFile f;
  bool header = false, records = false;
  ASSERT_TRUE(OpenAndRead(f, &header, &records));
  EXPECT_TRUE(header);
  EXPECT_TRUE(records);
  EXPECT_EQ(f.StunText(), "192.0.2.7");
  EXPECT_EQ(f.TrackerText(), "352430272");
  EXPECT_EQ(f.PeerId(), "RiV0222-ABCDEF12340A");
  EXPECT_EQ(f.ListenPort(), 23456);
  EXPECT_EQ(f.AnnounceTime(), 1700000000u);
  ASSERT_EQ(f.RecordCount(), 2u);
  TaskConfigRecord* seed = f.FindByHash("00112233445566778899aabbccddeeff00112233", 5);
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->Path(), "\\srv\\a.avi");  // read in the engine's one spelling
  EXPECT_EQ(seed->Published(), 1);
  TaskConfigRecord* http = f.FindByPath("/SRV/B.ISO", 0);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Url(), "http://example.test/b.iso");
  EXPECT_EQ(http->Segments(), 4u);
  EXPECT_EQ(f.FindByPath("/srv/b.iso", 5), nullptr);

  // A rewrite keeps every field, the reserved word included, byte for byte.
  f.RequestWrite();
  ASSERT_TRUE(f.Write());
  std::string dump = DumpCfg(dir, "rivlo.cfg");
  EXPECT_NE(dump.find(R"("reserved": 4660)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("port": 23456)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("fourth": "x")"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("segments": 4)"), std::string::npos) << dump;
  EXPECT_EQ(Size(), 77u + 2 * 2141u);
}

TEST_F(SettingsFileTest, DamagedFilesKeepWhatCanBeRead) {
  struct Case {
    const char* name;
    const char* spec;
    bool header;
    size_t records;
  } cases[] = {
      // 76 bytes: no count word, nothing read for records
      {"76 bytes", R"({"port":81,"truncate":76})", true, 0},
      {"77 bytes, count 0", R"({"port":81})", true, 0},
      // count 3 but only two and a half records present
      {"truncated", R"({"port":81,"count":3,"truncate":5000,
        "records":[{"path":"/a","state":1},{"path":"/b","state":1},{"path":"/c","state":1}]})",
       true, 2},
      {"wrong magic", R"({"magic":"XXXX","port":81,"records":[{"path":"/a","state":1}]})", false, 1},
      // a count far beyond the file: the bytes present decide
      {"huge count", R"({"port":81,"count":4294967295,"records":[{"path":"/a","state":3}]})", true, 1},
      {"short header", R"({"truncate":30})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder d;
    MakeCfg(d, "rivlo.cfg", c.spec);
    CSettingsFile f;
    ASSERT_TRUE(f.Open(d.Stored("rivlo.cfg")));
    EXPECT_EQ(f.ReadHeader(), c.header);
    f.ReadRecords();
    EXPECT_EQ(f.RecordCount(), c.records);
    // The next write repairs the header and counts what is held.
    f.RequestWrite();
    ASSERT_TRUE(f.Write());
    std::string dump = DumpCfg(d, "rivlo.cfg");
    EXPECT_NE(dump.find(R"("magic": "BMAT")"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"count\": " + std::to_string(c.records)), std::string::npos) << dump;
    EXPECT_EQ(std::filesystem::file_size(d.Path("rivlo.cfg")), 77u + c.records * 2141u);
  }
}

TEST_F(SettingsFileTest, MissingFileIsCreatedWithACompleteHeader) {
  CSettingsFile f;
  bool header = true;
  ASSERT_TRUE(OpenAndRead(f, &header));
  EXPECT_FALSE(header);
  f.Purge();
  f.RequestWrite();
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(Size(), 77u);
  std::string dump = DumpCfg(dir, "rivlo.cfg");
  EXPECT_NE(dump.find(R"("magic": "BMAT", "stun": "", "tracker": "", "peer_id": "", "port": 0)"),
            std::string::npos)
      << dump;
}

TEST_F(SettingsFileTest, PendingWritesAreCountedAndNeverGoNegative) {
  CSettingsFile f;
  ASSERT_TRUE(OpenAndRead(f));
  // No request: nothing written, and the counter stays at 0.
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(Size(), 0u);
  EXPECT_EQ(f.PendingWrites(), 0);
  // A real request after that is not swallowed.
  f.SetListenPort(4242);
  f.RequestWrite();
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(Size(), 77u);
  EXPECT_NE(DumpCfg(dir, "rivlo.cfg").find(R"("port": 4242)"), std::string::npos);
  // Two requests, one write: written once, one request left for the next call.
  f.RequestWrite();
  f.RequestWrite();
  f.SetListenPort(5000);
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(f.PendingWrites(), 1);
  f.SetListenPort(6000);
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(f.PendingWrites(), 0);
  EXPECT_NE(DumpCfg(dir, "rivlo.cfg").find(R"("port": 6000)"), std::string::npos);
  // Closing writes nothing more.
  f.SetListenPort(7000);
  f.Close();
  EXPECT_NE(DumpCfg(dir, "rivlo.cfg").find(R"("port": 6000)"), std::string::npos);
  CSettingsFile closed;
  EXPECT_FALSE(closed.Write());
}

TEST_F(SettingsFileTest, FailedSaveLeavesThePreviousFileWhole) {
  MakeCfg(dir, "rivlo.cfg", R"({"port":81,"records":[{"path":"/a","state":1},{"path":"/b","state":3}]})");
  CSettingsFile f;
  ASSERT_TRUE(OpenAndRead(f));
  std::string before = dir.Read("rivlo.cfg");
  // The temporary file cannot be made: a folder is in its place.
  std::filesystem::create_directory(dir.Path("rivlo.cfg.tmp"));
  f.RemoveByPath("/a", 0);
  f.RequestWrite();
  EXPECT_FALSE(f.Write());
  EXPECT_EQ(dir.Read("rivlo.cfg"), before);
  std::filesystem::remove(dir.Path("rivlo.cfg.tmp"));
  f.RequestWrite();
  EXPECT_TRUE(f.Write());
  EXPECT_EQ(Size(), 77u + 2141u);
}

TEST_F(SettingsFileTest, PurgeDropsVanishedSharesWithTheirMetainfoCopies) {
  dir.Write("share/kept.avi", "x");
  dir.Write("share/upload-state1.avi", "x");
  dir.Write("Data/gone.get", "meta");
  dir.Write("Data/kept.get", "meta");
  dir.Write("victim.get", "outside the Data folder");
  std::string spec = R"({"records":[
      {"path":")" + dir.Path("share/kept.avi") +
                     R"(","kind":"upload","state":5,"name":"kept"},
      {"path":")" + dir.Path("share/gone.avi") +
                     R"(","kind":"upload","state":5,"name":"gone"},
      {"path":")" + dir.Path("share/upload-state1.avi") +
                     R"(","kind":"upload","state":1,"name":"u"},
      {"path":")" + dir.Path("share/missing-download.avi") +
                     R"(","kind":"download","state":1,"name":"d"},
      {"path":")" + dir.Path("share/gone2.avi") +
                     R"(","kind":"upload","state":5,"name":"../victim"}]})";
  MakeCfg(dir, "rivlo.cfg", spec);
  CSettingsFile f;
  ASSERT_TRUE(OpenAndRead(f));
  f.Purge();
  EXPECT_EQ(f.RecordCount(), 3u);
  EXPECT_EQ(f.FindByPath(dir.Stored("share/gone.avi"), 0), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("Data/gone.get")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("Data/kept.get")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("victim.get")))
      << "a name from the file never leaves the Data folder";
  TaskConfigRecord* up = f.FindByPath(dir.Stored("share/upload-state1.avi"), 0);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->State(), 5);
  // A download whose file is not there yet is kept.
  EXPECT_NE(f.FindByPath(dir.Stored("share/missing-download.avi"), 1), nullptr);
}

TEST_F(SettingsFileTest, RemovingRecordsShortensTheFile) {
  std::string recs;
  for (int i = 0; i < 5; ++i)
    recs += std::string(i ? "," : "") + R"({"path":"/srv/f)" + std::to_string(i) + R"(","state":)" +
            (i < 3 ? "5" : "1") + R"(,"published":)" + (i == 0 ? "1" : "0") + "}";
  MakeCfg(dir, "rivlo.cfg", R"({"records":[)" + recs + "]}");
  CSettingsFile f;
  ASSERT_TRUE(OpenAndRead(f));
  std::vector<TaskConfigRecord*> list;
  EXPECT_EQ(f.CollectSeeds(&list, true), 1u);
  list.clear();
  EXPECT_EQ(f.CollectSeeds(&list, false), 2u);
  list.clear();
  EXPECT_EQ(f.CollectByState(&list, 0), 2u);
  // Seeds under a prefix, compared without case over the prefix's length.
  EXPECT_TRUE(f.RemoveSeedsUnder("/SRV/F"));
  EXPECT_TRUE(f.RemoveByPath("/srv/f3", 1));
  EXPECT_FALSE(f.RemoveByPath("/srv/f3", 1));
  f.RequestWrite();
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(Size(), 77u + 2141u);
  TaskConfigRecord rec;
  rec.SetPath("/srv/new");
  rec.SetState(3);
  f.AppendRecord(rec);
  f.AppendRecord(rec);
  f.RequestWrite();
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(Size(), 77u + 3 * 2141u);
}

// Downloads saved into one folder are told apart by their metainfo copies: each finds and
// drops its own record. Records that name no copy (links, and files kept before) still match by
// their path.
TEST_F(SettingsFileTest, DownloadsOfOneFolderKeepARecordEach) {
  MakeCfg(dir, "rivlo.cfg", R"json({"records":[
      {"path":"/dl/","kind":"btdownload","state":1,"name":"pack"},
      {"path":"/dl/","kind":"btdownload","state":1,"name":"pack (2)"},
      {"path":"/dl/b.iso","url":"http://example.test/b.iso","kind":"httpdownload","state":3}]})json");
  CSettingsFile f;
  ASSERT_TRUE(OpenAndRead(f));
  struct Case {
    const char* path;
    const char* name;
    const char* found;  // the copy the record found names; nullptr: none
  } cases[] = {
      {"/dl/", "pack", "pack"},      {"/DL/", "PACK (2)", "pack (2)"},
      {"/dl/", "pack (3)", nullptr}, {"/dl/b.iso", "_dl_b.iso", ""},
      {"/dl/b.iso", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    TaskConfigRecord* r = f.FindTask(c.path, c.name, 0);
    ASSERT_EQ(r != nullptr, c.found != nullptr);
    if (r) EXPECT_EQ(r->Name(), c.found);
  }
  EXPECT_TRUE(f.NamesCopy("pack (2)"));
  EXPECT_FALSE(f.NamesCopy("pack (3)"));
  EXPECT_FALSE(f.NamesCopy(""));
  // One download's end leaves the other's record.
  EXPECT_TRUE(f.RemoveTask("/dl/", "pack", 0));
  EXPECT_FALSE(f.RemoveTask("/dl/", "pack", 0));
  ASSERT_NE(f.FindTask("/dl/", "pack (2)", 1), nullptr);
  EXPECT_EQ(f.RecordCount(), 2u);
}

// Records written before kept a path as a host or a join spelled it ('/', '\\', both, a separator
// twice): each reads in one spelling, two records of one task under two spellings are one, and a
// task finds its record whatever spelling it asks with.
TEST_F(SettingsFileTest, OneRecordPerTaskWhateverTheSpelling) {
  MakeCfg(dir, "rivlo.cfg", R"json({"records":[
      {"path":"/srv/ro/x/\\pack\\two.jpg","kind":"upload","state":5,"name":"two"},
      {"path":"/srv/ro/x/pack/two.jpg","kind":"upload","state":5,"name":"two"},
      {"path":"/dl/Download\\pack/","kind":"btdownload","state":1,"name":"pack"},
      {"path":"\\dl\\Download\\pack\\","kind":"btdownload","state":1,"name":"pack"},
      {"path":"/dl/Download/pack/","kind":"btdownload","state":1,"name":"pack (2)"}]})json");
  CSettingsFile f;
  ASSERT_TRUE(OpenAndRead(f));
  EXPECT_EQ(f.RecordCount(), 3u);
  struct Case {
    const char* asked;
    const char* name;
    const char* kept;
  } cases[] = {
      {"/srv/ro/x/pack/two.jpg", "two", "\\srv\\ro\\x\\pack\\two.jpg"},
      {"\\SRV\\ro\\x\\\\pack/two.jpg", "", "\\srv\\ro\\x\\pack\\two.jpg"},
      {"/dl/Download/pack/", "pack", "\\dl\\Download\\pack\\"},
      {"/dl/Download\\pack\\", "pack (2)", "\\dl\\Download\\pack\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + " " + c.name);
    TaskConfigRecord* r = f.FindTask(c.asked, c.name, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Path(), c.kept);
  }
  // A record set under a host's spelling is kept in the one spelling too.
  TaskConfigRecord fresh;
  fresh.SetPath("/dl/new//film.avi");
  EXPECT_EQ(fresh.Path(), "\\dl\\new\\film.avi");
  f.RequestWrite();
  ASSERT_TRUE(f.Write());
  const std::string dump = DumpCfg(dir, "rivlo.cfg");
  EXPECT_NE(dump.find(R"("count": 3)"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("/dl"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("/srv"), std::string::npos) << dump;
}

TEST(TaskConfigRecordTest, SlotsAreBoundedAndTheHashSlotHoldsFortyDigits) {
  TaskConfigRecord r;
  r.SetHashText(std::string(60, 'A'));
  EXPECT_EQ(r.HashText(), std::string(40, 'A'));
  r.SetKind("httpdownload-with-a-long-tail");
  EXPECT_EQ(r.Kind().size(), 19u);
  // A full slot with no terminator reads back bounded by the slot.
  std::memset(&r.bytes[cfg::kName], 'n', cfg::kNameSize);
  EXPECT_EQ(r.Name(), std::string(cfg::kNameSize, 'n'));
  EXPECT_EQ(r.bytes[cfg::kSegments], 0);
}

}  // namespace
}  // namespace hawser
