/*
 * Checks how CMetainfo reads, makes, stores and reports torrent metainfo. Torrents come from real
 * tools (transmission-create, mktorrent, libtorrent through a Python helper) or are put together
 * as bencoded text by small builders, then go through Load, which reads a copy from the Data
 * folder, or Parse, which takes bytes directly. The fixture points the process-wide Engine() at a
 * fresh folder and installs a host resolver for each test. Several tests build a second object on
 * the same key, which stands for a restart of the engine: it knows just what the first one left on
 * disk.
 */
#include "hawser/metainfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "hawser/bencode.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/sha1.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/test_folder.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "testing/source_tree.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

namespace fs = std::filesystem;

// The libtorrent helper beside this file.
const std::string kFixtureScript = morvex::test::SourcePath("hawser/tests/torrent_fixture.py").string();

// Numeric addresses only: tests never ask a name server.
bool NumericResolver(const std::string& host, uint32_t* addr) {
  in_addr a{};
  // inet_pton returns 1 only for a dotted address, so a host name is reported as unresolved and
  // *addr stays untouched. The result is in network byte order, as inet_addr gives it in the
  // checks.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

std::string Hex(const uint8_t* d, size_t n) {
  static const char* hx = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += hx[d[i] >> 4];
    s += hx[d[i] & 15];
  }
  return s;
}

// The same seed gives the same bytes on each run, so piece hashes and failures can be reproduced.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The system code page form of a UTF-8 text of the test.
std::string Gbk(const std::string& utf8) {
  // A text GBK cannot hold fails the calling test here, since an expected value built from it
  // would be meaningless.
  std::string out;
  EXPECT_TRUE(plat::Utf8ToGbk(utf8, out)) << utf8;
  return out;
}

// A path as one word of a shell command: the test folder's name has a blank.
std::string Q(const std::string& path) { return "'" + path + "'"; }

// Gives each test an empty Data folder and known engine-wide values. Engine() and the resolver are
// shared by the whole process, so SetUp writes them anew and TearDown takes the resolver out
// again.
class MetainfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/Data/";
    fs::create_directories(data_);
    // data_ is the native path that the tests use for their own file access, while the engine gets
    // the same folder in its stored, system code page form.
    Engine().dataFolder = test::StoredPath(data_);
    Engine().trackerAddress = inet_addr("10.1.2.3");
    SetHostResolver(NumericResolver);
  }
  void TearDown() override { SetHostResolver(nullptr); }

  // Runs the Python helper through a shell, so paths with blanks must arrive quoted. Error output
  // is merged into the result, which lets a failing check print why the helper stopped.
  std::string Tool(const std::string& args, int* status = nullptr) {
    const auto r =
        morvex::test::RunShell(std::string("/usr/bin/python3 ") + kFixtureScript + " " + args + " 2>&1");
    if (status) *status = r.exitCode;
    return r.output;
  }

  // What libtorrent reports about a torrent.
  struct LtInfo {
    std::string hash;
    uint32_t pieces = 0, piece_length = 0;
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> files;
  };
  // The helper prints one keyword and value per line, and the loop dispatches on the keyword. A
  // file line looks like "file 70001 pack/sub/b.txt".
  LtInfo LtDescribe(const std::string& torrent) {
    int st = -1;
    std::istringstream in(Tool("info '" + torrent + "'", &st));
    EXPECT_EQ(st, 0);
    LtInfo info;
    std::string word;
    while (in >> word) {
      if (word == "hash")
        in >> info.hash;
      else if (word == "pieces")
        in >> info.pieces;
      else if (word == "piece_length")
        in >> info.piece_length;
      else if (word == "name")
        in >> info.name;
      else if (word == "file") {
        uint32_t size;
        std::string path;
        in >> size;
        // The path is the rest of the line and not one word, because file names may contain
        // blanks; std::ws first drops the blank behind the size.
        std::getline(in >> std::ws, path);
        info.files.emplace_back(size, path);
      }
    }
    return info;
  }

  // Places a torrent as the metainfo copy of `key`.
  void Install(const std::string& torrent, const std::string& key) {
    // Overwrites, so a loop can load one torrent after another under a single key.
    fs::copy_file(torrent, data_ + key + ".get", fs::copy_options::overwrite_existing);
  }

  test::TempDir dir_;
  std::string data_;
};

// The values show the ends of the rule: up to just over 512 KiB, and for an empty content, pieces
// are 16 KiB; 1 MiB gives 32 KiB, that is 32 pieces; at 1 GiB the length is 1 MiB, the largest
// allowed.
TEST(PieceLength, FollowsTheSizeRule) {
  EXPECT_EQ(PieceLengthFor(524288), 16384u);
  EXPECT_EQ(PieceLengthFor(524289), 16384u);
  EXPECT_EQ(PieceLengthFor(1u << 20), 32768u);
  EXPECT_EQ(PieceLengthFor(1u << 30), 1u << 20);
  EXPECT_EQ(PieceLengthFor(0), 16384u);
  // The total is 64 bits wide so that it can pass UINT32_MAX and end the loop; in 32 bits it would
  // wrap and go on. It runs 1, 10, 37, 118 and upwards, checking for a power of two within the
  // limits.
  for (uint64_t total = 1; total <= UINT32_MAX; total = total * 3 + 7) {
    const uint32_t pl = PieceLengthFor(uint32_t(total));
    EXPECT_TRUE(pl >= 16384 && pl <= (1u << 20) && (pl & (pl - 1)) == 0) << total;
  }
}

// Loads what five tool runs produce and compares hash, pieces, tracker and files with libtorrent's
// reading of the same torrent, so the expected values do not come from the engine's own code.
TEST_F(MetainfoTest, StandardTorrentsLoadAsLibtorrentSeesThem) {
  const std::string src = dir_.path() + "/src";
  fs::create_directories(src + "/pack/sub");
  morvex::test::WriteWholeFile(src + "/one.dat", RandomBytes(300000, 1));
  morvex::test::WriteWholeFile(src + "/pack/a.bin", RandomBytes(100000, 2));
  morvex::test::WriteWholeFile(src + "/pack/sub/b.txt", RandomBytes(70001, 3));
  // Every tool writes a Chinese folder and file name in UTF-8; the engine keeps them in GBK.
  fs::create_directories(src + "/pack/d-影片");
  morvex::test::WriteWholeFile(src + "/pack/d-影片/报纸 第1版.bin", RandomBytes(40000, 9));
  const std::string announce = "http://127.0.0.1:6969/announce";
  struct Case {
    const char* what;
    std::string cmd;
    std::string torrent;
  };
  const std::string t = dir_.path() + "/";
  // mktorrent takes the piece length as a power of two: -l 15 is 32768, the same as the libtorrent
  // multi case states in bytes. The transmission cases leave the length to the tool, which is why
  // the checks ask libtorrent for it.
  const Case cases[] = {
      {"transmission-create single",
       "transmission-create -o " + Q(t + "tr.torrent") + " -t " + announce + " " + Q(src + "/one.dat"),
       t + "tr.torrent"},
      {"transmission-create multi",
       "transmission-create -o " + Q(t + "trm.torrent") + " -t " + announce + " " + Q(src + "/pack"),
       t + "trm.torrent"},
      {"mktorrent multi",
       "mktorrent -l 15 -a " + announce + " -o " + Q(t + "mk.torrent") + " " + Q(src + "/pack"),
       t + "mk.torrent"},
      {"libtorrent single",
       std::string("/usr/bin/python3 ") + kFixtureScript + " make " + Q(src + "/one.dat") + " " +
           Q(t + "lt1.torrent") + " 16384 v1 " + announce,
       t + "lt1.torrent"},
      {"libtorrent multi",
       std::string("/usr/bin/python3 ") + kFixtureScript + " make " + Q(src + "/pack") + " " +
           Q(t + "ltm.torrent") + " 32768 v1 " + announce,
       t + "ltm.torrent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = morvex::test::RunShell(c.cmd + " 2>&1");
    const std::string& out = made.output;
    ASSERT_EQ(made.exitCode, 0) << out;
    const LtInfo lt = LtDescribe(c.torrent);
    Install(c.torrent, "job.torrent");
    CMetainfo m("job.torrent", "");
    ASSERT_EQ(m.Load(), 0);
    uint8_t ih[20];
    m.InfoHash(ih);
    EXPECT_EQ(Hex(ih, 20), lt.hash);
    EXPECT_EQ(m.PieceCount(), lt.pieces);
    EXPECT_EQ(m.PieceLength(), lt.piece_length);
    EXPECT_EQ(m.TrackerAddress(), inet_addr("127.0.0.1"));
    EXPECT_EQ(m.TrackerPort(), htons(6969));
    EXPECT_EQ(m.TrackerName(inet_addr("127.0.0.1"), htons(6969)), announce);
    // A standard torrent is named by its key.
    EXPECT_EQ(m.Name(), "job.torrent");
    // A single-file torrent lists one file whose path is the torrent's name. A folder with just
    // one file in it would show as "name/file" and belong in the other branch.
    if (lt.files.size() == 1 && lt.files[0].second == lt.name) {
      ASSERT_EQ(m.Files().size(), 1u);
      EXPECT_EQ(m.Files()[0].name, "job.torrent");
      EXPECT_EQ(m.Files()[0].length, lt.files[0].first);
    } else {
      ASSERT_EQ(m.Files().size(), lt.files.size());
      for (size_t i = 0; i < lt.files.size(); ++i) {
        // libtorrent puts the folder name in front, the engine leaves it out and keeps a leading
        // separator: "pack/sub/b.txt" becomes "/sub/b.txt" and is expected as "\sub\b.txt".
        std::string rel = lt.files[i].second.substr(lt.name.size());  // "/a.bin"
        for (char& ch : rel)
          if (ch == '/') ch = '\\';
        EXPECT_EQ(m.Files()[i].name, Gbk(rel));
        EXPECT_EQ(m.Files()[i].length, lt.files[i].first);
      }
    }
  }
}

// A hybrid torrent describes its content twice, for v1 and for v2. The helper must succeed first,
// else the refusal below could come from a broken file.
TEST_F(MetainfoTest, HybridMultiFileTorrentIsRefused) {
  const std::string src = dir_.path() + "/pack";
  fs::create_directories(src + "/sub");
  morvex::test::WriteWholeFile(src + "/a.bin", RandomBytes(100000, 4));
  morvex::test::WriteWholeFile(src + "/sub/b.txt", RandomBytes(70000, 5));
  int st = -1;
  const std::string out =
      Tool("make " + Q(src) + " " + Q(dir_.path() + "/hy.torrent") + " 16384 hybrid", &st);
  ASSERT_EQ(st, 0) << out;
  Install(dir_.path() + "/hy.torrent", "hy.torrent");
  CMetainfo m("hy.torrent", "");
  // Its v2 file tree repeats the lengths with other values than the v1 total.
  EXPECT_EQ(m.Load(), -1);
}

// Follows one shared file from CreateFromFile to its stored copy, and checks the copy with the
// engine's validator, libtorrent and transmission-show.
TEST_F(MetainfoTest, OwnFileMatchesLibtorrentAndOpensInOtherTools) {
  const std::string file = dir_.path() + "/clip.avi";
  const std::string content = RandomBytes(200000, 6);
  morvex::test::WriteWholeFile(file, content);
  // The key differs from the file's name on purpose: the content name must come from the file,
  // "clip.avi", not from "_x_clip.avi".
  CMetainfo m("_x_clip.avi", test::StoredPath(file));
  ASSERT_EQ(m.CreateFromFile(), 0);
  EXPECT_EQ(m.Version(), kOwnMetainfoVersion);
  EXPECT_EQ(m.PieceLength(), 16384u);
  // 200000 bytes are 12 pieces of 16384 (196608) and a last one of 3392, so 13.
  EXPECT_EQ(m.PieceCount(), 13u);
  EXPECT_EQ(m.IsComplete(), 1);
  EXPECT_EQ(m.Name(), "clip.avi");
  EXPECT_TRUE(m.NamesOwnTracker());

  // Identified by the hash of its piece hashes.
  uint8_t ih[20], expect[20];
  m.InfoHash(ih);
  std::string hashes;
  for (uint32_t i = 0; i < m.PieceCount(); ++i) {
    uint8_t d[20];
    const size_t off = size_t(i) * 16384;
    // The last piece is hashed at its real length of 3392 bytes, without padding to the piece
    // length.
    Sha1(content.data() + off, std::min<size_t>(16384, content.size() - off), d);
    EXPECT_EQ(Hex(d, 20), Hex(m.PieceHash(i), 20)) << i;
    hashes.append(reinterpret_cast<char*>(d), 20);
  }
  Sha1(hashes.data(), hashes.size(), expect);
  EXPECT_EQ(Hex(ih, 20), Hex(expect, 20));

  const std::string copy = plat::OsPath(m.CopyPath());
  const std::string bytes = morvex::test::ReadWholeFile(copy);
  EXPECT_TRUE(BencodeValidate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // "ver" is the last key of the outer dictionary: the "e" behind 00218 already closes the file.
  EXPECT_NE(bytes.find("3:ver5:00218e"), std::string::npos);
  EXPECT_EQ(Tool("decode '" + copy + "'"), "ok\n");
  const auto show = morvex::test::RunCommand({"transmission-show", copy});
  const std::string& shown = show.output;
  EXPECT_EQ(show.exitCode, 0) << shown;
  EXPECT_NE(shown.find("clip.avi"), std::string::npos) << shown;

  // The info dictionary is byte for byte the one libtorrent makes for the same file and piece length.
  const std::string lt_torrent = dir_.path() + "/lt.torrent";
  int st = -1;
  // The comma makes the helper run before st is read, so the assertion sees the new status.
  ASSERT_EQ((Tool("make " + Q(file) + " " + Q(lt_torrent) + " 16384 v1", &st), st), 0);
  const std::string lt_info = Tool("infodict " + Q(lt_torrent));
  // The copy starts with "d4:info", 7 characters, so the info dictionary begins at offset 7. The
  // helper prints its dictionary in hex, two digits a byte, hence half its length.
  const std::string ours = bytes.substr(7, lt_info.size() / 2);
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(ours.data()), ours.size()), lt_info);
}

TEST_F(MetainfoTest, SharingRefusesSmallOrSkippedFiles) {
  struct Case {
    const char* key;
    size_t size;
  };
  // Only the first file fails by size, one byte under 64 KiB. The others are large enough at 70000
  // bytes and are refused by name: no extension at all, or .H, .a!b, .dll and .c.
  const Case cases[] = {
      {"small.avi", 65535}, {"noext", 70000},   {"code.H", 70000},
      {"odd.a!b", 70000},   {"lib.dll", 70000}, {"src.c", 70000},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.path() + "/" + c.key;
    morvex::test::WriteWholeFile(file, RandomBytes(c.size, 7));
    CMetainfo m(c.key, test::StoredPath(file));
    EXPECT_EQ(m.CreateFromFile(), -1) << c.key;
    // A refused share must leave no metainfo copy, or a later Load of the key would find one.
    EXPECT_FALSE(fs::exists(data_ + c.key + ".get")) << c.key;
  }
  // Exactly 65536 bytes are enough, which fixes the limit from the other side.
  const std::string ok = dir_.path() + "/fine.mkv";
  morvex::test::WriteWholeFile(ok, RandomBytes(65536, 8));
  CMetainfo m("fine.mkv", test::StoredPath(ok));
  EXPECT_EQ(m.CreateFromFile(), 0);
}

// `info_body` is a complete dictionary with its own "d" and "e". `tail` goes between it and the
// closing "e", so it adds keys to the outer dictionary, outside what the info-hash covers.
std::string Metainfo(const std::string& info_body, const std::string& tail = "") {
  return "d8:announce30:http://127.0.0.1:6969/announce4:info" + info_body + tail + "e";
}

// Each SHA-1 takes 20 bytes, so Hashes(3) is "60:" and sixty 'h'. Tests that check the hashes
// recognise genuine ones by that letter.
std::string Hashes(size_t n) { return std::to_string(n * 20) + ":" + std::string(n * 20, 'h'); }

// A refused Parse must name its cause and leave the object as the last good Parse made it.
TEST_F(MetainfoTest, MalformedOrUnsafeMetainfoFailsAndKeepsThePreviousContent) {
  // 40000 bytes in pieces of 16384 need 3 hashes. The cases with 2 and 4 hashes lie just beside
  // that.
  const std::string good =
      Metainfo("d6:lengthi40000e4:name5:a.bin12:piece lengthi16384e6:pieces" + Hashes(3) + "e");
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "l";
  for (int i = 0; i < 100; ++i) deep += "e";
  // Wraps one path list into a torrent that is otherwise in order, so that the path alone decides
  // the outcome.
  auto multi = [](const std::string& path_list) {
    return Metainfo("d5:filesld6:lengthi40000e4:path" + path_list +
                    "ee4:name4:pack12:piece lengthi16384e6:pieces" + Hashes(3) + "e");
  };
  struct Case {
    const char* what;
    std::string bytes;
    MetainfoFault fault;  // the cause the log and the user are told
  };
  // The numbers are picked so that just the named fault is present. The 32 MiB case has the one
  // hash its content needs. In the overflow case 4294967295 + 1 would be 0 in 32 bits, and 4096
  // hashes of 1 MiB fit the true sum of 4294967296. In the negative file length 40001 - 1 gives a
  // plausible 40000, so each length has to be tested and not only the sum.
  const Case cases[] = {
      {"dot-dot element", multi("l2:..5:x.bine"), MetainfoFault::PathOutside},
      {"dot element", multi("l1:.5:x.bine"), MetainfoFault::PathOutside},
      {"empty element", multi("l0:5:x.bine"), MetainfoFault::PathOutside},
      {"separator inside", multi("l7:a/x.bine"), MetainfoFault::PathOutside},
      {"backslash inside", multi("l7:a\\x.bine"), MetainfoFault::PathOutside},
      {"empty path", multi("le"), MetainfoFault::Incomplete},
      {"zero length", Metainfo("d6:lengthi0e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(1) + "e"),
       MetainfoFault::Incomplete},
      {"zero piece length", Metainfo("d6:lengthi40000e4:name1:a12:piece lengthi0e6:pieces" + Hashes(3) + "e"),
       MetainfoFault::Incomplete},
      {"piece length 32 MiB",
       Metainfo("d6:lengthi40000e4:name1:a12:piece lengthi33554432e6:pieces" + Hashes(1) + "e"),
       MetainfoFault::Incomplete},
      {"too few pieces",
       Metainfo("d6:lengthi40000e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(2) + "e"),
       MetainfoFault::Incomplete},
      {"too many pieces",
       Metainfo("d6:lengthi40000e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(4) + "e"),
       MetainfoFault::Incomplete},
      {"19-byte pieces",
       Metainfo("d6:lengthi40000e4:name1:a12:piece lengthi16384e6:pieces19:" + std::string(19, 'h') + "e"),
       MetainfoFault::Incomplete},
      {"length above 32 bits",
       Metainfo("d6:lengthi4294967296e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(3) + "e"),
       MetainfoFault::ContentTooLarge},
      {"negative length",
       Metainfo("d6:lengthi-40000e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(3) + "e"),
       MetainfoFault::NegativeLength},
      {"negative file length",
       Metainfo("d5:filesld6:lengthi40001e4:pathl1:aeed6:lengthi-1e4:pathl1:beee4:name1:p"
                "12:piece lengthi16384e6:pieces" +
                Hashes(3) + "e"),
       MetainfoFault::NegativeLength},
      {"file lengths overflow",
       Metainfo("d5:filesld6:lengthi4294967295e4:pathl1:aeed6:lengthi1e4:pathl1:beee4:name1:p"
                "12:piece lengthi1048576e6:pieces" +
                Hashes(4096) + "e"),
       MetainfoFault::ContentTooLarge},
      {"files do not add up to the length",
       Metainfo("d6:lengthi5e5:filesld6:lengthi40000e4:pathl1:aeee4:name1:p"
                "12:piece lengthi16384e6:pieces" +
                Hashes(3) + "e"),
       MetainfoFault::Incomplete},
      {"nested too deep",
       Metainfo("d1:x" + deep + "6:lengthi40000e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(3) + "e"),
       MetainfoFault::BadBencode},
      {"integer as key", "di1ei2ee", MetainfoFault::BadBencode},
      {"truncated", good.substr(0, good.size() - 30), MetainfoFault::BadBencode},
      {"string runs past the end", "d4:info99999:abc", MetainfoFault::BadBencode},
      {"no info", "d6:lengthi40000e12:piece lengthi16384e6:pieces" + Hashes(3) + "e",
       MetainfoFault::Incomplete},
      {"not a dictionary", "l4:spame", MetainfoFault::BadBencode},
  };
  // One object takes the good bytes once and then every bad case in turn. Total, piece count and
  // name are checked after each, so a case that overwrote part of the state before failing shows
  // up at once.
  CMetainfo m("keep.get", "");
  ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(good.data()), good.size()), 0);
  ASSERT_EQ(m.TotalLength(), 40000u);
  for (const Case& c : cases) {
    EXPECT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), -1) << c.what;
    EXPECT_EQ(m.LastFault(), c.fault) << c.what;
    EXPECT_EQ(m.TotalLength(), 40000u) << c.what;
    EXPECT_EQ(m.PieceCount(), 3u) << c.what;
    EXPECT_EQ(m.Name(), "a.bin") << c.what;
  }
}

TEST_F(MetainfoTest, ContentNameBecomesOneSafeFileName) {
  // Separators and colons are replaced one by one and the rest stays, so "../etc" turns into
  // ".._etc", which names a plain file. A name that is "." or ".." or empty has nothing usable and
  // becomes a single "_".
  const std::pair<std::string, std::string> cases[] = {
      {"2:..", "_"},
      {"1:.", "_"},
      {"0:", "_"},
      {"6:../etc", ".._etc"},
      {"7:a\\b:c/d", "a_b_c_d"},
      {"13:Movie: Part 1", "Movie_ Part 1"},
      {"5:a.avi", "a.avi"},
  };
  for (const auto& [encoded, expected] : cases) {
    const std::string t =
        Metainfo("d6:lengthi40000e4:name" + encoded + "12:piece lengthi16384e6:pieces" + Hashes(3) + "e");
    CMetainfo m("n.get", "");
    ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0) << encoded;
    EXPECT_EQ(m.Name(), expected) << encoded;
  }
}

// Current tools write names in UTF-8, older Chinese ones and this engine's own files in the
// system code page; some write both ("name.utf-8", "path.utf-8"). The engine keeps every name in
// the system code page, each character a file name cannot hold mapped to '_'.
TEST_F(MetainfoTest, NamesAreReadAsTheirToolWroteThemAndKeptInTheSystemCodePage) {
  // The prefix counts bytes, not characters: "新名" is 6 bytes in UTF-8 and 4 in GBK.
  auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  auto path = [&](std::initializer_list<std::string> elements) {
    std::string out = "l";
    for (const std::string& e : elements) out += str(e);
    return out + "e";
  };
  // The GBK of "\u6d63\u72b2\u30bd", whose bytes happen to be the UTF-8 of another text.
  const std::string gbkLikeUtf8 = "\xe4\xbd\xa0\xe5\xa5\xbd";
  struct Case {
    const char* what;
    std::string name_keys;  // "name" and "name.utf-8" as written
    std::string file_keys;  // "path" and "path.utf-8" of the one file entry, empty for one file
    std::string tail;       // after the info dictionary
    std::string name;       // the content name kept
    std::string file;       // the file entry's name kept
  };
  // A character without a GBK form becomes one '_' whatever its size in bytes, so two Korean words
  // of two syllables give "__ __"; bytes that fit neither encoding are replaced one by one. The
  // last three cases hold identical name bytes: the "ver" or "encoding" key outside the info
  // dictionary makes them GBK, and without either they are read as UTF-8.
  const Case cases[] = {
      {"UTF-8 folder and name with a blank", "4:name" + str("新闻 合集"),
       "4:path" + path({"d-影片", "报纸 第1版.bin"}), "", Gbk("新闻 合集"),
       "\\" + Gbk("d-影片") + "\\" + Gbk("报纸 第1版.bin")},
      // Each character of "影片" in GBK is valid UTF-8 too; the name beside it is not.
      {"system code page as older tools wrote it", "4:name" + str(Gbk("新闻")),
       "4:path" + path({Gbk("影片"), Gbk("第1版.bin")}), "", Gbk("新闻"),
       "\\" + Gbk("影片") + "\\" + Gbk("第1版.bin")},
      {"UTF-8 keys beside the system code page", "4:name" + str(Gbk("旧名")) + "10:name.utf-8" + str("新名"),
       "4:path" + path({Gbk("旧.bin")}) + "10:path.utf-8" + path({"新.bin"}), "", Gbk("新名"),
       "\\" + Gbk("新.bin")},
      {"UTF-8 keys that are not UTF-8", "4:name" + str("名") + "10:name.utf-8" + str("\xff"),
       "4:path" + path({"片.bin"}) + "10:path.utf-8" + path({"\xc0\xaf.bin"}), "", Gbk("名"),
       "\\" + Gbk("片.bin")},
      {"characters the system code page lacks", "4:name" + str("한국 뉴스"),
       "4:path" + path({"影片\xf0\x9f\x98\x80.avi"}), "", "__ __", "\\" + Gbk("影片") + "_.avi"},
      {"colons of Windows drives and streams", "4:name" + str("Movie: Part 1"),
       "4:path" + path({"c:x", "Movie: Part 1.avi"}), "", "Movie_ Part 1", "\\c_x\\Movie_ Part 1.avi"},
      {"bytes of neither", "4:name" + str("\xff\x81.avi"), "", "", "__.avi", ""},
      {"own file in the system code page", "4:name" + str(gbkLikeUtf8), "", "3:ver5:00218", gbkLikeUtf8, ""},
      {"older tool that names its code page", "4:name" + str(gbkLikeUtf8), "", "8:encoding3:GBK", gbkLikeUtf8,
       ""},
      {"standard file of the same bytes", "4:name" + str(gbkLikeUtf8), "", "", Gbk("你好"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without path keys the info dictionary describes a single file by "length"; otherwise it gets
    // a one-entry file list, whose "ee" closes the entry and the list.
    const std::string lengths =
        c.file_keys.empty() ? "6:lengthi40000e" : "5:filesld6:lengthi40000e" + c.file_keys + "ee";
    const std::string t =
        Metainfo("d" + lengths + c.name_keys + "12:piece lengthi16384e6:pieces" + Hashes(3) + "e", c.tail);
    CMetainfo m("n.get", "");
    ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
    EXPECT_EQ(m.Name(), c.name);
    // Parse alone leaves the file list empty for a single file. Load is what fills in one entry,
    // named after the key.
    if (c.file.empty()) {
      EXPECT_TRUE(m.Files().empty());
    } else {
      ASSERT_EQ(m.Files().size(), 1u);
      EXPECT_EQ(m.Files()[0].name, c.file);
    }
  }
}

// A multi-file metainfo of `paths` (each a list of elements as written), 40000 bytes in all.
std::string MultiFile(const std::vector<std::vector<std::string>>& paths, const std::string& tail = "") {
  auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  std::string files = "l";
  for (size_t i = 0; i < paths.size(); ++i) {
    // Splits the 40000 bytes evenly and gives the rest to the last file, for example 13333, 13333
    // and 13334 for three. The sum stays the same for any number of paths, so Hashes(3) below
    // fits.
    const size_t length = 40000 / paths.size() + (i + 1 == paths.size() ? 40000 % paths.size() : 0);
    files += "d6:lengthi" + std::to_string(length) + "e4:pathl";
    for (const std::string& e : paths[i]) files += str(e);
    files += "ee";
  }
  return Metainfo("d5:files" + files + "e4:name4:pack12:piece lengthi16384e6:pieces" + Hashes(3) + "e", tail);
}

// The kept names of a metainfo's files, back in UTF-8 with '/' between elements.
std::vector<std::string> KeptPaths(const CMetainfo& m) {
  std::vector<std::string> out;
  for (const FileEntry& f : m.Files()) {
    // substr(1) drops the leading separator. The conversion to UTF-8 has to come before the
    // replacement: the second byte of a GBK character can be '\' itself, and replacing it there
    // would destroy the character.
    std::string utf8 = plat::GbkToUtf8Lossy(f.name.substr(1));
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    out.push_back(utf8);
  }
  return out;
}

// Names the engine maps to one name ('_' for what the system code page lacks, a ':') or that the
// engine finds as one file (case) must still land in files of their own: two data files on one
// path would write one file, and the download would end "finished" with neither content.
TEST_F(MetainfoTest, NamesThatMeetOnceMappedEachKeepAPathOfTheirOwn) {
  // The first in the list keeps its name, and a later one that meets it gets the lowest free
  // number from 2, placed before the extension. Names are compared without case but kept in the
  // case they were sent. A folder that must give way is renamed once for all its files, as "k (2)"
  // shows, while a folder written in two cases stays one folder. "a.txt.rivlo" gives way because
  // a.txt uses that name while it is downloading.
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> sent;
    std::vector<std::string> kept;
  } cases[] = {
      {"Korean characters", {{"한.txt"}, {"어.txt"}}, {"_.txt", "_ (2).txt"}},
      {"emoji", {{"a😀.txt"}, {"a😁.txt"}}, {"a_.txt", "a_ (2).txt"}},
      {"a colon beside an underscore", {{"x:y.txt"}, {"x_y.txt"}}, {"x_y.txt", "x_y (2).txt"}},
      {"a name that is taken already by its number",
       {{"_ (2).txt"}, {"한.txt"}, {"어.txt"}},
       {"_ (2).txt", "_.txt", "_ (3).txt"}},
      {"case", {{"Film.AVI"}, {"film.avi"}}, {"Film.AVI", "film (2).avi"}},
      {"a file where a folder is",
       {{"k"}, {"k", "1.bin"}, {"k", "2.bin"}},
       {"k", "k (2)/1.bin", "k (2)/2.bin"}},
      {"a folder where a file is", {{"k", "1.bin"}, {"K"}}, {"k/1.bin", "K (2)"}},
      {"one folder written in two cases", {{"d", "x"}, {"D", "y"}}, {"d/x", "d/y"}},
      {"a file named as another's partial file", {{"a.txt"}, {"a.txt.rivlo"}}, {"a.txt", "a.txt (2).rivlo"}},
      {"the same folder in other folders", {{"p", "s", "f"}, {"q", "s", "f"}}, {"p/s/f", "q/s/f"}},
      // Second bytes that look like letters or '\': other characters, not one name in two cases.
      {"double-byte characters",
       {{"丄.bin"}, {"乤.bin"}, {"運動會.avi"}},
       {"丄.bin", "乤.bin", "運動會.avi"}},
  };
  // The kept list is compared in order, as the files' order decides where each one's bytes lie in
  // the content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = MultiFile(c.sent);
    CMetainfo m("n.get", "");
    ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
    EXPECT_EQ(KeptPaths(m), c.kept);
  }
}

// A UTF-8 torrent whose tool wrote one name in some code page keeps its other names; a torrent
// that names its code page is read in it.
TEST_F(MetainfoTest, NamesAreReadInTheirOwnCodePage) {
  const std::string gbkStray = "\xbb\xb5.txt";  // "坏.txt" in the system code page
  // Without an "encoding" key each name is judged by its own bytes together with its neighbours:
  // bytes that are not UTF-8 are read in the system code page, and bytes valid as both follow what
  // the other names show. With the key, names are first read in that code page and then mapped, so
  // two Korean characters from EUC-KR become "__". A code page that is not known leaves the names
  // readable in the ordinary way.
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> sent;
    std::string tail;
    std::vector<std::string> kept;
  } cases[] = {
      {"UTF-8 but for one name",
       {{"中文名.txt"}, {"目录", "报纸.bin"}, {gbkStray}},
       "",
       {"中文名.txt", "目录/报纸.bin", "坏.txt"}},
      // The stray name holds more non-ASCII bytes than the UTF-8 ones: each is still its own.
      {"UTF-8 beside a longer name in the system code page",
       {{"中文名.txt"}, {Gbk("运动会开幕式.avi")}},
       "",
       {"中文名.txt", "运动会开幕式.avi"}},
      {"UTF-8 episodes beside a folder's long name in the system code page",
       {{"第一集.avi"}, {"第二集.avi"}, {"说明", Gbk("二零零八年北京奥运会开幕式完整版说明.txt")}},
       "",
       {"第一集.avi", "第二集.avi", "说明/二零零八年北京奥运会开幕式完整版说明.txt"}},
      // "大使" in UTF-8 reads as two characters of the system code page too; its neighbours show
      // UTF-8.
      {"UTF-8 that reads either way, beside UTF-8 and a stray",
       {{"中文名.txt"}, {"大使.txt"}, {Gbk("运动会开幕式.avi")}},
       "",
       {"中文名.txt", "大使.txt", "运动会开幕式.avi"}},
      // "图片" and "小说" in the system code page are valid UTF-8; nothing here shows UTF-8.
      {"the system code page throughout, names valid as UTF-8 among them",
       {{Gbk("运动会开幕式.avi")}, {Gbk("图片"), Gbk("小说.txt")}},
       "",
       {"运动会开幕式.avi", "图片/小说.txt"}},
      {"BIG5",
       {{"\xb9\x42\xb0\xca\xb7\x7c.avi"}, {"\xaa\xed\xa5\xdc.txt"}},
       "8:encoding4:BIG5",
       {"運動會.avi", "表示.txt"}},
      // The second byte of the first character is '\'.
      {"Shift_JIS",
       {{"\x95\x5c\x8e\xa6.txt"}, {"\x93\xfa\x96\x7b\x8c\xea.txt"}},
       "8:encoding9:Shift_JIS",
       {"表示.txt", "日本語.txt"}},
      {"EUC-KR, whose characters the system code page lacks",
       {{"\xc7\xd1\xb1\xb9.txt"}},
       "8:encoding6:EUC-KR",
       {"__.txt"}},
      {"a code page nobody knows", {{"\xbb\xb5.txt"}}, "8:encoding7:x-nope/", {"坏.txt"}},
  };
  // The tail carries the "encoding" key where a case has one, so it sits in the outer dictionary
  // beside "info".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = MultiFile(c.sent, c.tail);
    CMetainfo m("n.get", "");
    ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
    EXPECT_EQ(KeptPaths(m), c.kept);
  }
}

// A folder copied from an older Chinese system holds names in its code page beside the UTF-8
// ones made here; mktorrent writes each name's bytes as they are on disk.
TEST_F(MetainfoTest, AMktorrentOfMixedNamesKeepsEachName) {
  const struct {
    const char* what;
    std::vector<std::string> files;  // paths under the folder, each element UTF-8 or GBK bytes
    std::vector<std::string> kept;   // in UTF-8
  } cases[] = {
      {"UTF-8 beside a longer name in the system code page",
       {"中文名.txt", Gbk("运动会开幕式.avi")},
       {"中文名.txt", "运动会开幕式.avi"}},
      {"UTF-8 episodes beside a folder's long name in the system code page",
       {"第一集.avi", "第二集.avi", "说明/" + Gbk("二零零八年北京奥运会开幕式完整版说明.txt")},
       {"第一集.avi", "第二集.avi", "说明/二零零八年北京奥运会开幕式完整版说明.txt"}},
      {"the system code page throughout",
       {Gbk("运动会开幕式.avi"), Gbk("图片/小说.txt")},
       {"运动会开幕式.avi", "图片/小说.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new folder: files left from the one before would end up in the next
    // torrent.
    const std::string folder = dir_.path() + "/mixed" + std::to_string(++n);
    for (size_t i = 0; i < c.files.size(); ++i) {
      // A path may hold a folder element, so the parent is created first. In a GBK path '/' is
      // still the plain ASCII separator, which makes Gbk("图片/小说.txt") a folder and a file.
      fs::create_directories(fs::path(folder + "/" + c.files[i]).parent_path());
      morvex::test::WriteWholeFile(folder + "/" + c.files[i], RandomBytes(20000 + i, unsigned(i)));
    }
    const std::string torrent = dir_.path() + "/mixed" + std::to_string(n) + ".torrent";
    // Run from an argument list, so the blank in the test folder's name needs no quoting here.
    const auto made = morvex::test::RunCommand(
        {"mktorrent", "-l", "15", "-a", "http://127.0.0.1:6969/announce", "-o", torrent, folder});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    Install(torrent, "mixed.torrent");
    CMetainfo m("mixed.torrent", "");
    ASSERT_EQ(m.Load(), 0);
    std::vector<std::string> kept = KeptPaths(m), expected = c.kept;
    // The tool lists the files in an order of its own, so both sides are sorted and only the set
    // of names counts.
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
  }
}

// Holds a copy of each notice record as raw bytes. It is global because the engine's callback is a
// plain function pointer that carries no context.
std::vector<std::string> g_notices;
void RecordNotice(const void* rec) {
  const auto* p = static_cast<const uint8_t*>(rec);
  // A record states its full size in the first four bytes and its kind in the next four; records
  // of other kinds are passed over.
  if (GetLE32(p + 4) == RespNotice) g_notices.emplace_back(reinterpret_cast<const char*>(p), GetLE32(p));
}

// Two task numbers with four oversized parses between them must give two notices, while a fault of
// another kind gives none.
TEST_F(MetainfoTest, LengthBeyondThirtyTwoBitsIsNoticedOncePerTask) {
  g_notices.clear();
  Engine().callback = &RecordNotice;
  const std::string huge =
      Metainfo("d6:lengthi4294967296e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(3) + "e");
  const std::string overflow = Metainfo(
      "d5:filesld6:lengthi4294967295e4:pathl1:aeed6:lengthi1e4:pathl1:beee"
      "4:name1:p12:piece lengthi1048576e6:pieces" +
      Hashes(4096) + "e");
  const std::string other = Metainfo("d6:lengthi0e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(1) + "e");
  CMetainfo first("one.get", "");
  first.SetTaskNumber(41);
  EXPECT_EQ(first.Parse(reinterpret_cast<const uint8_t*>(other.data()), other.size()), -1);
  EXPECT_TRUE(g_notices.empty()) << "other faults are not the user's business";
  // Both ways to exceed 32 bits count as the same notice: one huge length, and two lengths whose
  // sum overflows. After the first the task stays quiet.
  for (const std::string* t : {&huge, &overflow, &huge}) {
    EXPECT_EQ(first.Parse(reinterpret_cast<const uint8_t*>(t->data()), t->size()), -1);
  }
  CMetainfo second("two.get", "");
  second.SetTaskNumber(42);
  EXPECT_EQ(second.Parse(reinterpret_cast<const uint8_t*>(overflow.data()), overflow.size()), -1);
  // Taken out before the assertions, since an ASSERT that fails leaves the test at once and the
  // callback would stay set for later ones.
  Engine().callback = nullptr;
  ASSERT_EQ(g_notices.size(), 2u) << "once per task";
  for (size_t i = 0; i < 2; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(g_notices[i].data());
    // The record ends with a caption field of 64 bytes at offset 20 and a text field of 260 bytes
    // at 84, which makes 344.
    ASSERT_EQ(g_notices[i].size(), 344u);
    EXPECT_EQ(GetLE32(p + 8), 0u);
    EXPECT_EQ(GetLE32(p + 12), 41u + i);
    EXPECT_EQ(GetLE32(p + 16), 0x10u) << "the error icon";
    EXPECT_EQ(GetText(p + 20, 64), "\xb4\xed\xce\xf3") << "the caption in the system code page";
    EXPECT_EQ(GetText(p + 84, 260), "torrent\xce\xc4\xbc\xfe\xce\xde\xb7\xa8\xbd\xe2\xce\xf6!");
  }
}

TEST_F(MetainfoTest, ContentIsTakenOnlyFromTheHashedInfoDictionary) {
  const std::string info = "d6:lengthi40000e4:name5:a.bin12:piece lengthi16384e6:pieces" + Hashes(3) + "e";
  // Has the same lengths as the genuine dictionary but another name and hashes of 'x', so content
  // taken from it would show in the checks and not fail earlier for its size.
  const std::string fake =
      "d6:lengthi40000e4:name4:evil12:piece lengthi16384e6:pieces60:" + std::string(60, 'x') + "e";
  const std::string plain = Metainfo(info);
  uint8_t genuine[20];
  {
    CMetainfo m("g.get", "");
    ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), 0);
    m.InfoHash(genuine);
  }
  // Content keys beside the info dictionary, before or after it, or in another dictionary:
  // the genuine info-hash must not carry other content.
  const std::string beside[] = {
      "d6:pieces60:" + std::string(60, 'x') + "6:lengthi40000e4:name4:evil4:info" + info + "e",
      "d4:info" + info + "5:extra" + fake + "e",
      "d4:info" + info + "5:filesld6:lengthi40000e4:pathl4:evileee12:piece lengthi8192ee",
  };
  for (const std::string& t : beside) {
    CMetainfo m("b.get", "");
    ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0) << t;
    uint8_t ih[20];
    m.InfoHash(ih);
    EXPECT_EQ(Hex(ih, 20), Hex(genuine, 20)) << t;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.PieceHash(0)), 20), std::string(20, 'h')) << t;
    EXPECT_EQ(m.Name(), "a.bin") << t;
    EXPECT_EQ(m.PieceLength(), 16384u) << t;
    EXPECT_TRUE(m.Files().empty()) << t;
  }
  // Two info dictionaries leave open which one is meant.
  const std::string twice[] = {
      "d4:info" + info + "5:extrad4:info" + fake + "ee",
      "d4:infod6:lengthi40000e4:name5:a.bin4:info" + fake + "12:piece lengthi16384e6:pieces" + Hashes(3) +
          "ee",
  };
  for (const std::string& t : twice) {
    CMetainfo m("t.get", "");
    EXPECT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), -1) << t;
  }
}

// A new CMetainfo on the same key plays the restarted engine, and the .riv file in the Data folder
// carries the finished pieces from one object to the next.
TEST_F(MetainfoTest, PieceStateSurvivesARestartOnlyForTheSameContent) {
  const std::string file = dir_.path() + "/movie.mkv";
  morvex::test::WriteWholeFile(file, RandomBytes(100000, 9));  // 7 pieces of 16 KiB
  {
    CMetainfo maker("movie.mkv", test::StoredPath(file));
    ASSERT_EQ(maker.CreateFromFile(), 0);
  }
  const std::string riv = data_ + "movie.mkv.riv";
  {
    CMetainfo m("movie.mkv", test::StoredPath(file));
    ASSERT_EQ(m.Load(), 0);
    EXPECT_EQ(m.BytesDone(), 0u);
    EXPECT_EQ(m.MarkPieceDone(1), 0);
    EXPECT_EQ(m.MarkPieceDone(6), 0);  // the short last piece
    EXPECT_EQ(m.MarkPieceDone(6), 0);  // counted once
    EXPECT_EQ(m.MarkPieceDone(7), -1);
    // Six full pieces are 98304 bytes, so piece 6 holds the remaining 1696 and the sum is 16384 +
    // 1696 = 18080. Marking it twice must not add it twice, and piece 7 is one past the end.
    EXPECT_EQ(m.BytesDone(), 16384u + (100000u - 6 * 16384u));
  }
  const std::string state = morvex::test::ReadWholeFile(riv);
  // The state file holds the content length in four bytes, one bit per piece rounded up to whole
  // bytes (7 pieces, 1 byte) and the count of finished bytes in four; the numbers are little
  // endian.
  ASSERT_EQ(state.size(), 4u + 1 + 4);
  EXPECT_EQ(uint8_t(state[4]), 0x42);  // pieces 1 and 6, most significant bit first
  {
    CMetainfo m("movie.mkv", test::StoredPath(file));
    ASSERT_EQ(m.Load(), 0);
    EXPECT_EQ(m.HasPiece(1), 1);
    EXPECT_EQ(m.HasPiece(6), 1);
    EXPECT_EQ(m.HasPiece(0), 0);
    EXPECT_EQ(m.BytesDone(), 16384u + (100000u - 6 * 16384u));
  }
  // A state file of other content, or of another size, is not read over fresh values.
  const std::string bad[] = {
      std::string("\x01\x00\x00\x00\xff\xa0\x86\x01\x00", 9),  // total 1
      state + "x",                                             // longer
      state.substr(0, 6),                                      // shorter
  };
  for (const std::string& b : bad) {
    morvex::test::WriteWholeFile(riv, b);
    CMetainfo m("movie.mkv", test::StoredPath(file));
    ASSERT_EQ(m.Load(), 0);
    EXPECT_EQ(m.BytesDone(), 0u);
    EXPECT_EQ(m.HasPiece(1), 0);
  }
  // A counter that claims completion while bits are missing is not believed.
  std::string lying = state;
  // Bytes 5 to 8 are the counter; a0 86 01 00 is 100000, the full length, while the bitfield still
  // has just pieces 1 and 6.
  lying[5] = char(0xa0), lying[6] = char(0x86), lying[7] = char(0x01), lying[8] = 0;  // 100000
  morvex::test::WriteWholeFile(riv, lying);
  CMetainfo m("movie.mkv", test::StoredPath(file));
  ASSERT_EQ(m.Load(), 0);
  EXPECT_EQ(m.IsComplete(), 0);
  // Pieces 1 and 6 are marked again without being counted again. Once the last one is in, the
  // state file has served its purpose and must be gone.
  for (uint32_t i = 0; i < 7; ++i) m.MarkPieceDone(i);
  EXPECT_EQ(m.IsComplete(), 1);
  EXPECT_FALSE(fs::exists(riv));
}

// A rewrite must not destroy the state it replaces: it goes to a .tmp file first, so a write that
// breaks off leaves the older state file whole.
TEST_F(MetainfoTest, PieceStateRewriteThatFailsKeepsTheStoredPieces) {
  // 80000 pieces: a state file of 10008 bytes.
  const uint32_t pieces = 80000;
  const std::string t = Metainfo("d6:lengthi" + std::to_string(uint64_t(pieces) * 16384) +
                                 "e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(pieces) + "e");
  const auto* bytes = reinterpret_cast<const uint8_t*>(t.data());
  {
    CMetainfo m("big.torrent", "");
    ASSERT_EQ(m.Parse(bytes, t.size()), 0);
    ASSERT_EQ(m.MarkPieceDone(0), 0);
    ASSERT_EQ(fs::file_size(data_ + "big.torrent.riv"), 10008u);
    // The disk takes only 4096 bytes of the next rewrite.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it turns into an ordinary write error that the engine has to handle.
    sighandler_t old = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The mark itself succeeds, since the piece is finished whether or not its record could be
    // stored. This is an EXPECT so that the limit and the signal handler below are restored even
    // when it fails.
    EXPECT_EQ(m.MarkPieceDone(1), 0);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);
  }
  // Parse picks up the stored state as Load does. Piece 1 was never stored, so 16384 bytes remain,
  // which is piece 0 alone.
  CMetainfo again("big.torrent", "");
  ASSERT_EQ(again.Parse(bytes, t.size()), 0);
  EXPECT_EQ(again.HasPiece(0), 1) << "what was stored before the failed rewrite";
  EXPECT_EQ(again.BytesDone(), 16384u);
  EXPECT_FALSE(fs::exists(data_ + "big.torrent.riv.tmp"));
}

TEST_F(MetainfoTest, PiecesMarkedFromSeveralThreadsCountOnce) {
  // 64 pieces of 16 KiB, the last one short.
  const uint32_t total = 63 * 16384 + 100;
  const std::string t = Metainfo("d6:lengthi" + std::to_string(total) +
                                 "e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(64) + "e");
  CMetainfo m("threads.bin", "");
  ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
  std::vector<std::thread> markers;
  for (int w = 0; w < 4; ++w)
    markers.emplace_back([&m, w] {
      // 7 has no common factor with 64, so each thread visits all 64 pieces exactly once, and w *
      // 13 lets them start at 0, 13, 26 and 39. Every piece is thus marked four times, often while
      // others are being marked, and must count once.
      for (uint32_t i = 0; i < 64; ++i) m.MarkPieceDone((i * 7 + uint32_t(w) * 13) % 64);
    });
  // Reads the status while the markers run. A piece counted twice, even for a moment, could push
  // the received bytes above the total.
  std::thread reader([&m] {
    uint8_t r[status::kSize];
    for (int i = 0; i < 200; ++i) {
      m.FillStatus(r);
      const uint32_t done = GetLE32(r + status::kBytesReceived);
      if (done > GetLE32(r + status::kTotalLength)) ADD_FAILURE() << done;
    }
  });
  for (auto& th : markers) th.join();
  reader.join();
  EXPECT_EQ(m.BytesDone(), total);
  EXPECT_EQ(m.IsComplete(), 1);
}

// A download over HTTP has no metainfo copy. The length stored in the .riv file is enough to work
// out piece length and count; without the file there is nothing to go by and the result is -1.
TEST_F(MetainfoTest, PieceStateAloneSizesAnHttpDownload) {
  CMetainfo none("http.bin", "");
  EXPECT_EQ(none.LoadPieceState(), -1);
  struct Case {
    std::string bytes;
    int result;
    uint32_t done;
  };
  // a0 86 01 00 is a length of 100000. c1 is 1100 0001 in bits: pieces 0 and 1, and an eighth bit
  // although there are seven pieces. The result comes from the bits, 2 * 16384, as the stored
  // counter is 0. A length of zero or one cut short cannot size a download.
  const Case cases[] = {
      // 100000 bytes: seven 16 KiB pieces; the bit behind the last piece is dropped.
      {std::string("\xa0\x86\x01\x00\xc1\x00\x00\x00\x00", 9), 0, 2 * 16384},
      {std::string("\xa0\x86\x01\x00", 4), 0, 0},  // short: bits stay clear
      {std::string("\x00\x00\x00\x00\xff\x00\x00\x00\x00", 9), -1, 0},
      {std::string("\xa0\x86", 2), -1, 0},
  };
  for (const Case& c : cases) {
    morvex::test::WriteWholeFile(data_ + "http.bin.riv", c.bytes);
    CMetainfo m("http.bin", "");
    EXPECT_EQ(m.LoadPieceState(), c.result);
    // A refused state has set no sizes worth comparing.
    if (c.result != 0) continue;
    EXPECT_EQ(m.TotalLength(), 100000u);
    EXPECT_EQ(m.PieceLength(), 16384u);
    EXPECT_EQ(m.PieceCount(), 7u);
    EXPECT_EQ(m.BytesDone(), c.done);
    EXPECT_EQ(m.HaveBitfield().size(), 1u);
  }
}

TEST_F(MetainfoTest, DataFolderInTheSystemCodePage) {
  // The Data folder text is GBK ("\xca\xfd\xbe\xdd"); on disk the folder is named in UTF-8.
  const std::string utf8_folder = dir_.path() + "/\xe6\x95\xb0\xe6\x8d\xae/";
  fs::create_directories(utf8_folder);
  // The engine has to convert this text before it touches the disk. Used as raw bytes it would
  // name a folder that does not exist, and neither the copy nor the state file would appear where
  // the checks look.
  Engine().dataFolder = test::StoredPath(dir_.path()) + "/\xca\xfd\xbe\xdd/";
  const std::string file = dir_.path() + "/g.avi";
  morvex::test::WriteWholeFile(file, RandomBytes(70000, 12));
  CMetainfo m("g.avi", test::StoredPath(file));
  ASSERT_EQ(m.CreateFromFile(), 0);
  EXPECT_TRUE(m.HasCopy());
  EXPECT_TRUE(fs::exists(utf8_folder + "g.avi.get"));
  // A second object shows that reading goes through the same conversion as writing, and its marked
  // piece does so for the state file.
  CMetainfo again("g.avi", test::StoredPath(file));
  ASSERT_EQ(again.Load(), 0);
  EXPECT_EQ(again.MarkPieceDone(0), 0);
  EXPECT_TRUE(fs::exists(utf8_folder + "g.avi.riv"));
}

// A single file is saved under the metainfo file's own name; where that name has no extension
// the content's is added, so that programs still open the file by its type.
TEST_F(MetainfoTest, SingleFileKeepsItsCopysNameWithTheContentsExtension) {
  // Only the last part of the content's name counts as its extension, so "archive.tar.gz" adds
  // ".gz". A blank behind the dot means there is no extension, on either side: "film.2020 [site]"
  // still gets one, and "a.with space" has none to give.
  const struct {
    const char* key;
    const char* content;
    const char* saved;
  } cases[] = {
      {"film [site]", "Holiday.Film.2020.mkv", "film [site].mkv"},
      {"film.avi", "Holiday.mkv", "film.avi"},                // a name with its own extension keeps it
      {"film.2020 [site]", "a.mp4", "film.2020 [site].mp4"},  // ".2020 [site]" is no extension
      {"film", "archive.tar.gz", "film.gz"},
      {"film", "README", "film"},  // nothing to add
      {"film", "a.with space", "film"},
  };
  for (const auto& c : cases) {
    const std::string name = c.content;
    morvex::test::WriteWholeFile(
        data_ + c.key + ".get", Metainfo("d6:lengthi40000e4:name" + std::to_string(name.size()) + ":" + name +
                                         "12:piece lengthi16384e6:pieces" + Hashes(3) + "e"));
    CMetainfo m(c.key, "");
    ASSERT_EQ(m.Load(), 0) << c.key;
    ASSERT_EQ(m.Files().size(), 1u) << c.key;
    EXPECT_EQ(m.Files()[0].name, c.saved) << c.key << " " << c.content;
    // The extension goes to the saved file alone; the torrent is still called by its key.
    EXPECT_EQ(m.Name(), c.key);
  }
}

TEST_F(MetainfoTest, CopyLimitsAndKeyRules) {
  CMetainfo missing("nothing.here", "");
  EXPECT_EQ(missing.Load(), -1);
  EXPECT_EQ(missing.LastFault(), MetainfoFault::Missing);
  morvex::test::WriteWholeFile(data_ + "empty.get", "");
  CMetainfo empty("empty", "");
  EXPECT_EQ(empty.Load(), -1);
  // Exactly the limit counts as too large, even when the start is a valid metainfo.
  std::string big = Metainfo("d6:lengthi40000e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(3) + "e");
  // Pads valid metainfo with blanks up to the limit. One byte less loads, which also shows that
  // bytes behind the closing "e" do not spoil a copy.
  big.resize(kMetainfoCopyLimit, ' ');
  morvex::test::WriteWholeFile(data_ + "big.get", big);
  CMetainfo large("big", "");
  EXPECT_EQ(large.Load(), -1);
  EXPECT_EQ(large.LastFault(), MetainfoFault::TooLarge);
  big.resize(kMetainfoCopyLimit - 1);
  morvex::test::WriteWholeFile(data_ + "big.get", big);
  // The same object loads after its earlier failure, as Load reads the copy from disk each time.
  EXPECT_EQ(large.Load(), 0);

  // An own single-file copy whose key ends in a dot and digits is refused.
  const std::string file = dir_.path() + "/v.avi";
  morvex::test::WriteWholeFile(file, RandomBytes(70000, 10));
  CMetainfo own("v.avi", test::StoredPath(file));
  ASSERT_EQ(own.CreateFromFile(), 0);
  // The bytes are those of a copy that is in order, so the refusal can only come from the key
  // "v.123".
  fs::copy_file(data_ + "v.avi.get", data_ + "v.123.get");
  CMetainfo digits("v.123", "");
  EXPECT_EQ(digits.Load(), -1);
  // Keys never reach outside the Data folder.
  CMetainfo escape("../v.avi", test::StoredPath(file));
  // Joined to the Data folder, this key would name a file in the folder above. Both directions are
  // refused, reading and writing.
  EXPECT_EQ(escape.Load(), -1);
  EXPECT_EQ(escape.Write(), -1);
}

// CreateFromFile trusts an existing copy, whereas VerifyFile reads the content again; the test
// changes one bit to tell the two apart.
TEST_F(MetainfoTest, VerifyFileReadsPieceByPieceAndSpotsChanges) {
  const std::string file = dir_.path() + "/f.mkv";
  std::string content = RandomBytes(150000, 11);
  morvex::test::WriteWholeFile(file, content);
  CMetainfo m("f.mkv", test::StoredPath(file));
  ASSERT_EQ(m.CreateFromFile(), 0);
  EXPECT_EQ(m.VerifyFile(test::StoredPath(file), false), 0);
  // A copy that loads is taken as it is: a second share of the file does not hash it again.
  content[149999] ^= 1;
  morvex::test::WriteWholeFile(file, content);
  CMetainfo again("f.mkv", test::StoredPath(file));
  ASSERT_EQ(again.CreateFromFile(), 0);
  EXPECT_EQ(again.IsComplete(), 1);
  const uint32_t last = m.PieceCount() - 1;  // holds the changed byte
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.PieceHash(last)), 20),
            std::string(reinterpret_cast<const char*>(m.PieceHash(last)), 20));
  EXPECT_EQ(m.VerifyFile(test::StoredPath(file), false), -1);
  // Now the file is one byte short and all its bytes have moved, which must be refused as well.
  morvex::test::WriteWholeFile(file, content.substr(1));
  EXPECT_EQ(m.VerifyFile(test::StoredPath(file), false), -1);
}

// A rate meter with set answers, so that the status figures can be worked out by hand. The rates
// are public because the test changes them on the way, and `added` records what the metainfo
// passes on.
class FixedMeter : public IRateMeter {
 public:
  FixedMeter(int32_t now, int32_t longer) : now_(now), long_(longer) {}
  void Add(uint32_t bytes) override { added += bytes; }
  int32_t Current() override { return now_; }
  int32_t LongWindow() override { return long_; }
  int32_t now_, long_;
  uint64_t added = 0;
};

TEST_F(MetainfoTest, StatusFiguresFollowProgressRatesAndTime) {
  // With the clock under the test's control, the elapsed seconds and what follows from them are
  // exact.
  morvex::test::VirtualClockGuard clock;
  const std::string t =
      Metainfo("d6:lengthi100000e4:name1:a12:piece lengthi16384e6:pieces" + Hashes(7) + "e");
  CMetainfo m("status.bin", "");
  m.SetStartTick(plat::GetTickCount());
  ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
  FixedMeter down(1000, 5000), up(300, 0);
  m.SetMeters(&down, &up);
  m.AddUpload(1234);
  m.AddDownload(16384);
  EXPECT_EQ(down.added, 16384u);
  ASSERT_EQ(m.MarkPieceDone(0), 0);
  // 7500 ms show as 7 seconds: elapsed time is cut and not rounded. So are the others, with 83616
  // missing bytes at 1000 a second giving 83 seconds, and 16384 of 100000 giving 16 percent.
  clock.Advance(7500);
  uint8_t r[status::kSize] = {};
  // Read as signed, because -1 is how the record says that a figure is not known.
  auto i32 = [&](size_t off) { return int32_t(GetLE32(r + off)); };
  m.FillStatus(r);
  EXPECT_EQ(i32(status::kBytesSent), 1234);
  EXPECT_EQ(i32(status::kBytesReceived), 16384);
  EXPECT_EQ(i32(status::kTotalLength), 100000);
  EXPECT_EQ(i32(status::kMissing), 100000 - 16384);
  EXPECT_EQ(i32(status::kRecvRate), 1000);
  EXPECT_EQ(i32(status::kEta), (100000 - 16384) / 1000);
  EXPECT_EQ(i32(status::kSendRate), 300);
  EXPECT_EQ(i32(status::kElapsed), 7);
  EXPECT_EQ(i32(status::kPercent), 16);

  m.SetRateValid(false);  // paused
  m.FillStatus(r);
  EXPECT_EQ(i32(status::kRecvRate), -1);
  m.SetRateValid(true);
  // At a rate of zero there is no time left to state, and the division for it must not happen;
  // both figures become -1.
  down.now_ = 0;
  m.FillStatus(r);
  EXPECT_EQ(i32(status::kRecvRate), -1);
  EXPECT_EQ(i32(status::kEta), -1);
  down.now_ = 1000;
  m.SetAllPieces();  // complete: the longer window shows
  m.FillStatus(r);
  EXPECT_EQ(i32(status::kRecvRate), 5000);
  EXPECT_EQ(i32(status::kPercent), 100);

  // Without a bitfield: a share cycles its progress with the elapsed seconds.
  CMetainfo share("share.bin", "");
  share.SetStartTick(plat::GetTickCount());
  share.SetSeeding(true);
  struct Step {
    uint64_t advance_ms;
    int32_t progress;
  };
  // The clock stands at 3, 50 and 51 seconds after the start. The figure runs from 1 to 10 and
  // starts over, so 50 shows 10 and not 0, and 51 shows 1.
  for (const Step& s : {Step{3000, 3}, Step{47000, 10}, Step{1000, 1}}) {
    clock.Advance(s.advance_ms);
    share.FillStatus(r);
    EXPECT_EQ(i32(status::kPercent), s.progress);
    EXPECT_EQ(i32(status::kBytesReceived), 0);
    EXPECT_EQ(i32(status::kTotalLength), -1);
  }
  // Neither content nor seeding: there is no progress to show, not even the cycling one, and even
  // the received bytes are unknown and not 0.
  CMetainfo empty("none.bin", "");
  empty.FillStatus(r);
  EXPECT_EQ(i32(status::kPercent), -1);
  EXPECT_EQ(i32(status::kBytesReceived), -1);
}

}  // namespace
}  // namespace hawser

namespace hawser {
namespace {

// Counts calls of the resolver below, failed ones included, so that a test can tell when names are
// looked up and how often.
std::atomic<int> g_lookups{0};
bool CountingResolver(const std::string& host, uint32_t* addr) {
  ++g_lookups;
  // One name fails for good, one has an address of its own, and any other gets a common address,
  // which makes it visible in the results which lookup filled an entry.
  if (host == "unknown.tracker.test") return false;
  *addr = inet_addr(host == "peers.tracker.test" ? "192.0.2.44" : "192.0.2.100");
  return true;
}

std::string Bencoded(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Looking up a name can block, so Parse must do none; Trackers() resolves on first use and keeps
// what it found.
TEST_F(MetainfoTest, ParsingLooksUpNoNameAndKeepsABoundedTrackerList) {
  // Takes the place of the fixture's numeric resolver; TearDown removes whichever is set.
  SetHostResolver(CountingResolver);
  g_lookups = 0;
  // All entries share one tier. The first ones are a numeric address, a name that fails, a text
  // with a URL further inside, and a host that stands for the engine's own tracker.
  std::string list = "ll" + Bencoded("http://127.0.0.1:6969/announce") +
                     Bencoded("http://unknown.tracker.test/a") + Bencoded("see?u=http://127.0.0.5/announce") +
                     Bencoded("http://tracker.rivlo.net:8080/a");
  // A hundred more names push the list past kMaxTrackers, so the bound checked below is really
  // reached.
  for (int i = 0; i < 100; ++i) list += Bencoded("http://t" + std::to_string(i) + ".tracker.test/announce");
  list += "ee";
  const std::string t = "d8:announce" + Bencoded("http://peers.tracker.test:2710/announce") +
                        "13:announce-list" + list + "4:info" +
                        "d6:lengthi40000e4:name5:a.bin12:piece lengthi16384e6:pieces" + Hashes(3) + "ee";
  CMetainfo m("named.get", "");
  ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
  EXPECT_EQ(g_lookups.load(), 0);
  EXPECT_EQ(m.TrackerAddress(), 0u) << "a name waits for its lookup";
  EXPECT_FALSE(m.NamesOwnTracker());

  const auto& trackers = m.Trackers();  // the lookups happen here, when announcing
  EXPECT_EQ(trackers.size(), CMetainfo::kMaxTrackers);
  EXPECT_EQ(trackers.count("see?u=http://127.0.0.5/announce"), 0u) << "a scheme counts only at the start";
  EXPECT_EQ(trackers.at("http://peers.tracker.test:2710/announce").address, inet_addr("192.0.2.44"));
  EXPECT_EQ(trackers.at("http://peers.tracker.test:2710/announce").port, htons(2710));
  // A failed lookup leaves the tracker in the list with address 0, so it can be tried again.
  EXPECT_EQ(trackers.at("http://unknown.tracker.test/a").address, 0u);
  EXPECT_EQ(trackers.at("http://127.0.0.1:6969/announce").address, inet_addr("127.0.0.1"));
  EXPECT_EQ(trackers.at("http://tracker.rivlo.net:8080/a").address, Engine().trackerAddress.load());
  EXPECT_EQ(m.TrackerAddress(), inet_addr("192.0.2.44"));
  EXPECT_EQ(m.TrackerName(inet_addr("192.0.2.44"), htons(2710)), "http://peers.tracker.test:2710/announce");
  const int lookups = g_lookups.load();
  EXPECT_LE(lookups, int(CMetainfo::kMaxTrackers));
  // Of all the entries only the name that failed is asked for again, which makes exactly one more
  // lookup.
  m.Trackers();
  EXPECT_EQ(g_lookups.load(), lookups + 1) << "a name that resolved is not looked up again";
}

}  // namespace
}  // namespace hawser
