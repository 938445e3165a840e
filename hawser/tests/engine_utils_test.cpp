/*
 * Exercises the engine's helper functions with fixed inputs: address ranges, URLs, hex and
 * escapes, peer ids, path handling, log text and unpacking of compressed messages. Host lookups go
 * through a resolver the fixture installs before each test and takes out afterwards, so their
 * results do not depend on a name server. Expected addresses are built by Ip in network byte
 * order, and expected paths by Gbk from the UTF-8 literals. The engine state, the settings file
 * object and the log file are shared by the whole process, and the fixture does not reset them. A
 * test that relies on one of them therefore sets it first.
 */
#include "hawser/engine_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "hawser/settings_file.h"
#include "hawser/tests/test_folder.h"
#include "platform/codepage.h"
#include "platform/socket.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

// The result is in network byte order, as inet_pton stores it. Text that is no dotted address
// leaves 0, the same value as 0.0.0.0.
uint32_t Ip(const char* dotted) {
  uint32_t a = 0;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// Names the tests resolve; nothing is asked outside the process. The machine's own name
// resolves to a private address.
int FakeResolve(const std::string& host, uint32_t* addr) {
  static const std::map<std::string, const char*> names = {{"peers.example.test", "198.51.100.9"},
                                                           {"ftp.example.test", "198.51.100.21"}};
  char self[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and the name is terminated
  // even if it was cut short.
  plat::gethostname(self, sizeof self - 1);
  if (host == self) {
    *addr = Ip("10.1.2.3");
    return 0;
  }
  auto it = names.find(host);
  // The output is not touched here, so a caller can check that a failed lookup leaves its address
  // alone.
  if (it == names.end()) return 11001;  // host not found
  *addr = Ip(it->second);
  return 0;
}

class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::SetResolver(FakeResolve); }
  // Also runs after a failed ASSERT and after a test that installed a resolver of its own, so no
  // replacement reaches the next test.
  void TearDown() override { plat::SetResolver(nullptr); }
};

TEST_F(UtilsTest, PrivateAddressRanges) {
  struct {
    const char* ip;
    bool priv;
  } cases[] = {{"10.0.0.1", true},    {"127.0.0.1", true},    {"0.1.2.3", true},
               {"169.254.1.1", true}, {"169.253.1.1", false}, {"172.16.0.1", true},
               {"172.31.0.1", true},  {"172.32.0.1", false},  {"172.15.255.255", false},
               {"192.168.5.5", true}, {"192.169.0.1", false}, {"8.8.8.8", false}};
  for (auto& c : cases) EXPECT_EQ(IsPrivateAddress(Ip(c.ip)), c.priv) << c.ip;
}

TEST_F(UtilsTest, ParseUrlSchemesPortsAndOwnTracker) {
  // The resolver does not know the two tracker hosts in the table below, so their rows can only
  // succeed by taking this address instead of a lookup.
  Engine().trackerAddress = Ip("203.0.113.5");
  struct {
    // The scheme has to start the text, in either case; a URL inside other text or inside a query
    // does not count. Without a port, ftp gives 21 while http and udp give 80. 99999 does not fit
    // in 16 bits and is refused.
    const char* url;
    int result;
    const char* ip;
    uint16_t port;
  } cases[] = {
      {"http://peers.example.test:6969/announce?x=1", 0, "198.51.100.9", 6969},
      {"ftp://ftp.example.test/pub/file.iso", 0, "198.51.100.21", 21},
      {"udp://peers.example.test", 0, "198.51.100.9", 80},
      {"see http://peers.example.test/", -1, nullptr, 0},
      {"https://x.example.test/?u=http://peers.example.test/", -1, nullptr, 0},
      {"HTTP://peers.example.test/", 0, "198.51.100.9", 80},
      {"http://tracker.rivlo.net:8080/a", 0, "203.0.113.5", 8080},
      {"http://rdv.rivlo.net/", 0, "203.0.113.5", 80},
      {"https://peers.example.test/", -1, nullptr, 0},
      {"http://unknown.example.test/", -1, nullptr, 0},
      {"http://peers.example.test:99999/", -1, nullptr, 0},
      {"mailto:someone", -1, nullptr, 0},
  };
  for (auto& c : cases) {
    // Start values that no successful row expects, so an output that was written on failure shows
    // up.
    uint32_t addr = 1;
    uint16_t port = 2;
    EXPECT_EQ(ParseUrl(c.url, &addr, &port), c.result) << c.url;
    if (c.result == 0) {
      EXPECT_EQ(addr, Ip(c.ip)) << c.url;
      // The port comes back in network order: 6969 is 0x1B39 and is stored as the bytes 1B 39.
      EXPECT_EQ(port, htons(c.port)) << c.url;
    } else {
      EXPECT_EQ(addr, 1u) << "outputs stay unchanged on failure: " << c.url;
      EXPECT_EQ(port, 2u) << c.url;
    }
  }
}

TEST_F(UtilsTest, HexAndEscapes) {
  uint8_t hash[20];
  // Gives 1, 14, 27 and so on, hence 01 0E 1B at the front. The last value is 19 * 13 + 1 = 248,
  // so no byte wraps.
  for (int i = 0; i < 20; ++i) hash[i] = uint8_t(i * 13 + 1);
  std::string hex = HashToHex(hash);
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex.substr(0, 6), "010E1B");
  uint8_t back[20] = {};
  std::string lower = hex;
  for (char& c : lower) c = char(std::tolower(c));
  HexToHash(lower, back);
  EXPECT_EQ(std::memcmp(back, hash, 20), 0);
  // Decoding stops at the first pair holding a non-digit; what came before stays.
  uint8_t part[20] = {};
  HexToHash("ABCDzz0102", part);
  EXPECT_EQ(part[0], 0xAB);
  EXPECT_EQ(part[1], 0xCD);
  EXPECT_EQ(part[2], 0);
  EXPECT_EQ(part[3], 0);
  HexToHash("1", part);  // half a pair decodes nothing
  EXPECT_EQ(part[0], 0xAB);
  EXPECT_TRUE(IsHexHash(hex));
  EXPECT_FALSE(IsHexHash(hex.substr(1)));
  // Forty characters again, so only the non-digit can be the reason for refusal; the line before
  // fails on length alone.
  EXPECT_FALSE(IsHexHash(hex.substr(1) + "g"));

  const uint8_t bytes[] = {'a', ' ', 'Z'};
  std::string out;
  size_t len = 0;
  // Letters and digits pass through and other bytes become three characters: 1 + 3 + 1 = 5.
  EscapeBytes(bytes, 3, &out, &len);
  EXPECT_EQ(out, "a%20Z");
  EXPECT_EQ(len, 5u);
  const uint8_t odd[] = {0x00, 0xFF, '-', '9'};
  // The same output string is used again, so the new text must replace the old one and not be
  // appended to it.
  EscapeBytes(odd, 4, &out, &len);
  EXPECT_EQ(out, "%00%FF%2D9");
  EXPECT_EQ(ByteToBits(0xA1), "10100001");
}

TEST_F(UtilsTest, TickDiffAcrossTheWrap) {
  EXPECT_EQ(TickDiff(100, 350), 250u);
  // The difference is taken modulo 2^32: 0x10 - 0xFFFFFFF0 wraps to 0x20, which is 32.
  EXPECT_EQ(TickDiff(0xFFFFFFF0u, 0x10u), 32u);
  EXPECT_EQ(TickDiff(0xFFFFFFFFu, 0u + 1), 2u);
}

TEST_F(UtilsTest, PeerIdFormatAndCheckCharacters) {
  for (int i = 0; i < 50; ++i) {
    std::string id = MakePeerId();
    ASSERT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.substr(0, 8), "RiV0222-");
    std::string tail = id.substr(8);
    for (char c : tail) EXPECT_TRUE(std::isdigit(c) || std::isupper(c)) << id;
    auto hex = [](unsigned v) { return "0123456789ABCDEF"[v & 15]; };
    // The check characters come from the character codes, not from digit values. With 'A' (0x41)
    // and '7' (0x37) the XOR is 0x76, whose low four bits give '6'.
    EXPECT_EQ(tail[10], hex(unsigned(tail[0]) ^ unsigned(tail[9]))) << id;
    EXPECT_EQ(tail[11], hex(unsigned(tail[4]) & unsigned(tail[5]))) << id;
  }
}

TEST_F(UtilsTest, StoredPeerIdIsKeptOrBroughtToThisVersion) {
  test::TestFolder dir;
  dir.UseAsEngineFolder();
  // The first two rows expect all 20 characters, so together with the size check the whole id is
  // compared. Their tail breaks the second check rule ('E' & 'F' is 0x44, giving '4', but it ends
  // in '6') and is still expected to be kept.
  struct {
    const char* stored;
    const char* expectPrefix;
    bool keepsTail;
  } cases[] = {{"RiV0222-ABCDEF123456", "RiV0222-ABCDEF123456", true},
               {"RiV0221-ABCDEF123456", "RiV0222-ABCDEF123456", true},
               {"short", "RiV0222-", false},
               {"", "RiV0222-", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored);
    CSettingsFile& f = CSettingsFile::Instance();
    f.Close();
    // Each row starts from a new file, so nothing stored by the row before can pass for its
    // result. The file is closed first because the settings object is shared.
    std::filesystem::remove(dir.Path("rivlo.cfg"));
    ASSERT_TRUE(f.Open(dir.Stored("rivlo.cfg")));
    f.SetPeerId(c.stored);
    // 352430272 is 0x1501A8C0; its bytes from the lowest up are C0 A8 01 15, which read as
    // 192.168.1.21.
    f.SetTrackerText("352430272");
    LoadPeerId();
    std::string id;
    {
      // The id is copied under the lock that guards the engine's texts, and compared after the
      // lock is released.
      std::lock_guard<std::mutex> g(Engine().textLock);
      id = Engine().peerId;
    }
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.rfind(c.expectPrefix, 0), 0u) << id;
    // The id in use must also be written back, including one that was newly made or brought to
    // this version.
    EXPECT_EQ(f.PeerId(), id);
    // The tracker text is the address value read as a little-endian number: 21.1.1.21
    EXPECT_EQ(Engine().trackerAddress.load(), Ip("192.168.1.21"));
    f.Close();
  }
}

TEST_F(UtilsTest, LocalAddressFromTheMachineName) {
  Engine().localIPv4 = 0;
  EXPECT_EQ(FindLocalIPv4(), 1);
  EXPECT_EQ(Engine().localIPv4.load(), Ip("10.1.2.3"));
  // A name that does not resolve leaves the address as it was, and is no failure.
  plat::SetResolver([](const std::string&, uint32_t*) { return 11001; });
  Engine().localIPv4 = Ip("198.51.100.1");
  // The return value is 1 with or without a resolved name, so a caller cannot tell from it whether
  // the address was updated.
  EXPECT_EQ(FindLocalIPv4(), 1);
  EXPECT_EQ(Engine().localIPv4.load(), Ip("198.51.100.1"));
}

TEST_F(UtilsTest, LocalAddressIsTheFirstThatIsNotPrivate) {
  struct Case {
    std::vector<const char*> addrs;
    const char* expect;
  };
  const Case cases[] = {
      {{"192.168.1.5", "10.0.0.7", "203.0.113.9", "198.51.100.2"}, "203.0.113.9"},
      {{"198.51.100.2"}, "198.51.100.2"},
      {{"172.16.0.1", "127.0.1.1"}, "172.16.0.1"},     // all private: the first
      {{"172.15.255.1", "10.0.0.1"}, "172.15.255.1"},  // just outside 172.16/12
      {{}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> addrs;
    for (const char* a : c.addrs) addrs.push_back(Ip(a));
    EXPECT_EQ(PickLocalIPv4(addrs), Ip(c.expect)) << c.expect;
  }
}

TEST_F(UtilsTest, FileTests) {
  test::TestFolder dir;
  dir.Write("plain.txt", "x");
  dir.Write(".hidden", "x");
  EXPECT_TRUE(FileExists(dir.Stored("plain.txt")));
  // A name starting with a dot counts as hidden and is reported as not there, although the file
  // was just written.
  EXPECT_FALSE(FileExists(dir.Stored(".hidden")));
  EXPECT_FALSE(FileExists(dir.Stored("Data")));
  EXPECT_FALSE(FileExists(dir.Stored("nothing")));
  EXPECT_TRUE(IsDirectory(dir.Stored("Data")));
  EXPECT_EQ(FileNameOf(dir.Stored("plain.txt")), "plain.txt");
  // A folder gives no file name, although its path has a last element. LastPathComponent below
  // goes by the text alone, so its path need not exist.
  EXPECT_EQ(FileNameOf(dir.Stored("Data")), "");
  EXPECT_EQ(LastPathComponent("C:\\films\\a.rmvb"), "a.rmvb");
}

// The system code page form of a UTF-8 text of the test.
std::string Gbk(const std::string& utf8) {
  std::string out;
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(plat::Utf8ToGbk(utf8, out)) << utf8;
  return out;
}

// 118 characters of the system code page have '\' as their second byte ("運" is DF 5C, "乗"
// 81 5C), and many a letter ("丄" 81 41, "乤" 81 61): names are split and compared by character.
TEST_F(UtilsTest, NamesAreSplitAndComparedByCharacter) {
  // The last part and the folder, which keeps its separator, add up to the path again. A search
  // for the last '\\' byte would stop inside 運 in the first row and give 動會.avi.
  const struct {
    std::string path, last, folder;
  } splits[] = {
      {Gbk("D:\\下载\\運動會.avi"), Gbk("運動會.avi"), Gbk("D:\\下载\\")},
      {Gbk("/srv/運/乗.bin"), Gbk("乗.bin"), Gbk("/srv/運/")},
      {Gbk("運動會.avi"), Gbk("運動會.avi"), ""},
      {Gbk("錦\\"), "", Gbk("錦\\")},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(LastPathComponent(c.path), c.last) << plat::GbkToUtf8Lossy(c.path);
    EXPECT_EQ(FolderOf(c.path), c.folder) << plat::GbkToUtf8Lossy(c.path);
  }
  EXPECT_EQ(NativePath(Gbk("D:\\運\\誠.avi")), Gbk("D:/運/誠.avi"));
  EXPECT_TRUE(EndsWithSeparator(Gbk("D:\\運\\")));
  EXPECT_FALSE(EndsWithSeparator(Gbk("D:\\運")));
  // Written as raw bytes to show that 5C stays inside both characters. The last element is 乗
  // followed by two dots, not a step to the parent folder.
  const std::vector<std::string_view> elements = {"D:", "\xdf\x5c", "\x81\x5c.."};
  EXPECT_EQ(PathElements(Gbk("D:\\運\\乗..")), elements);

  // 81 41 and 81 61 differ just as 'A' and 'a' do, so folding case byte by byte would wrongly make
  // the first pair equal.
  const struct {
    std::string a, b;
    bool equal;
  } comparisons[] = {
      {Gbk("丄.bin"), Gbk("乤.bin"), false},
      {Gbk("FILM 丄.BIN"), Gbk("film 丄.bin"), true},
      {Gbk("D:\\運動會\\"), Gbk("d:\\運動會\\"), true},
  };
  for (const auto& c : comparisons) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << plat::GbkToUtf8Lossy(c.a);
    EXPECT_EQ(StartsWithNoCase(c.a + Gbk("運.avi"), c.b), c.equal) << plat::GbkToUtf8Lossy(c.a);
  }

  // The name with a zero byte is given with its length; without it the string would end at "a" and
  // count as plain.
  const struct {
    std::string name;
    bool plain;
  } names[] = {
      {Gbk("運動會"), true}, {Gbk("乗.."), true}, {"..", false},  {".", false},         {"", false},
      {"a\\b", false},       {"a/b", false},      {"c:x", false}, {{"a\0b", 3}, false},
  };
  for (const auto& c : names) EXPECT_EQ(IsPlainName(c.name), c.plain) << plat::GbkToUtf8Lossy(c.name);
}

// A path has one spelling in the engine: '\\' between elements, written once, whichever
// separators a host or an older record used; a double-byte character whose second byte is '\\'
// (運 is DF 5C) is never split or taken for a separator.
TEST_F(UtilsTest, PathsHaveOneSpelling) {
  const struct {
    std::string given, spelled;
  } rows[] = {
      {Gbk("/srv/ro/x/\\運動會.avi"), Gbk("\\srv\\ro\\x\\運動會.avi")},
      {Gbk("D:\\Download\\pack/two.jpg"), Gbk("D:\\Download\\pack\\two.jpg")},
      {Gbk("/srv/運/"), Gbk("\\srv\\運\\")},
      {Gbk("運\\\\乗"), Gbk("運\\乗")},
      {"film.avi", "film.avi"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(EnginePath(r.given), r.spelled) << plat::GbkToUtf8Lossy(r.given);
    EXPECT_TRUE(SamePath(r.given, r.spelled)) << plat::GbkToUtf8Lossy(r.given);
  }
  EXPECT_FALSE(SamePath(Gbk("/srv/運"), Gbk("/srv/運/x")));
  EXPECT_TRUE(PathStartsWith(Gbk("\\srv\\運\\x.avi"), Gbk("/SRV/運/")));
  // A join speaks the folder's separator throughout.
  EXPECT_EQ(JoinPath(Gbk("/srv/運/"), Gbk("\\pack\\two.jpg")), Gbk("/srv/運/pack/two.jpg"));
  // A folder that mixes both separators comes out with '/' throughout, and the missing separator
  // before the name is added.
  EXPECT_EQ(JoinPath(Gbk("D:\\Download/運"), "a.bin"), Gbk("D:/Download/運/a.bin"));
  EXPECT_EQ(JoinPath(Gbk("D:\\運"), "pack/a.bin"), Gbk("D:\\運\\pack\\a.bin"));
}

// Names reach the log in the system code page and notices in UTF-8: the log file and standard
// error are UTF-8 text, also in a program folder with a Chinese name.
TEST_F(UtilsTest, TheLogIsUtf8Text) {
  test::TestFolder dir;
  const std::string folder = dir.Path("数据");
  std::filesystem::create_directories(folder);
  // The log path is handed over in the system code page, while the folder was created under its
  // UTF-8 name; both must lead to the same place.
  SetEngineLogFile(Gbk(folder + "/hawser.log"));
  ::testing::internal::CaptureStderr();
  EngineLog("task 1: %s downloaded", Gbk("D:\\影片\\運動會.avi").c_str());
  NotifyHost(2, 0, "错误", "磁盘空间不足");
  const std::string err = ::testing::internal::GetCapturedStderr();
  SetEngineLogFile("");
  const std::string log = dir.Read("数据/hawser.log");
  for (const std::string& text : {log, err}) {
    EXPECT_NE(text.find("task 1: D:\\影片\\運動會.avi downloaded"), std::string::npos) << text;
    EXPECT_NE(text.find("task 2: 错误: 磁盘空间不足"), std::string::npos) << text;
  }
}

TEST_F(UtilsTest, InflateMessage) {
  std::string text(3000, 'r');
  uLongf clen = compressBound(text.size());
  std::vector<uint8_t> comp(clen);
  ASSERT_EQ(compress(comp.data(), &clen, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  std::vector<uint8_t> out;
  // 3000 bytes squeeze far below a sixth: the six-fold buffer is too small, which is an error.
  EXPECT_FALSE(InflateMessage(comp.data(), clen, &out));
  std::string mixed;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    // Random letters carry about 4.7 bits each, so 600 of them stay well above the 100 bytes that
    // a six-fold buffer needs.
    mixed += char('a' + (x >> 16) % 26);
  }
  // compress takes the room available in clen and leaves the packed size there, so both clen and
  // the buffer are set again before the second call.
  clen = compressBound(mixed.size());
  comp.resize(clen);
  ASSERT_EQ(compress(comp.data(), &clen, reinterpret_cast<const Bytef*>(mixed.data()), mixed.size()), Z_OK);
  ASSERT_TRUE(InflateMessage(comp.data(), clen, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), mixed);
  // No zlib stream: the low four bits of the first byte would have to be 8 for deflate.
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(InflateMessage(junk, sizeof junk, &out));
  EXPECT_FALSE(InflateMessage(nullptr, 0, &out));
}

}  // namespace
}  // namespace hawser
