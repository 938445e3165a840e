// Whole downloads through the host's exports: the engine loaded by name fetches a multi-file
// torrent from a real seed that it finds through opentracker. The engine never dials the peers
// a standard tracker names; the seeds learn of the engine from the tracker and dial in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hawser/engine_records.h"
#include "hawser/metainfo.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/interop/opentracker.h"
#include "hawser/tests/interop/sample_content.h"
#include "hawser/tracker_announce.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/sandbox.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using namespace host_test;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::WriteWholeFile;
using test::FilesUnder;
using test::MakeContent;
using test::Opentracker;

constexpr uint32_t kPieceLength = 32768;
constexpr const char* kTrackerAddress = "127.0.0.30";
// A tracker address, inside a network namespace of the test's own, that is not a loopback one.
constexpr const char* kNamespaceTrackerAddress = "198.51.100.30";

// Dotted addresses as themselves; the engine's own tracker name to a loopback address nobody
// answers on, so that nothing leaves this machine.
int Resolve(const std::string& host, uint32_t* addr) {
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return 0;
  if (host != "tracker.rivlo.net") return 11001;
  inet_pton(AF_INET, "127.0.0.99", addr);
  return 0;
}

class HostedEngine {
 public:
  ~HostedEngine() {
    if (lib_) {
      x_.SendCommand2(Command(0, 0).data(), nullptr);
      x_.terminal();
      plat::FreeLibrary(lib_);
    }
    plat::SetResolver(nullptr);
  }
  bool Start() {
    sandbox_.InstallProgramFile(OwnFolder() + "libHawser.so", "libHawser.so");
    plat::SetResolver(Resolve);
    lib_ = plat::LoadLibrary("hawser.dll");
    if (!lib_ || !BindExports(lib_, &x_)) return false;
    x_.putKestroInterface(&Recorder::Callback);
    std::vector<uint8_t> cfg(16, 0);
    return x_.init() == 0 && x_.config(cfg.data()) == 0 && x_.run() == 0;
  }
  // Adds a download of `torrent` into `folder` (paths as the system names them, handed over in
  // the system code page as a host does); its task number, 0 when refused.
  uint32_t AddMetainfo(const std::string& nativeFolder, const std::string& nativeTorrent) {
    const std::string folder = test::Gbk(nativeFolder), torrent = test::Gbk(nativeTorrent);
    auto rec = Command(2, 1);
    PutStr(rec, 16, folder, folder.size());
    PutStr(rec, 276, torrent, torrent.size());
    std::vector<uint8_t> reply(16, 0);
    if (x_.SendCommand2(rec.data(), reply.data()) != 0) return 0;
    return plat::GetLE32(&reply[12]);
  }
  // The engine's Data folder.
  static std::string DataFolder() { return plat::OsPath(plat::GetProgramDir()) + "/Data/"; }
  // The kind text of the task's status ("download", "finished", ...).
  std::string Kind(uint32_t task) {
    auto rec = Command(3, 2);
    Put32(rec, 16, task);
    std::vector<uint8_t> reply(status::kReportBufferSize, 0);
    if (x_.SendCommand2(rec.data(), reply.data()) != 0) return "";
    return GetStr(&reply[status::kKind], status::kKindSize);
  }

 private:
  morvex::test::Sandbox sandbox_;
  plat::HMODULE lib_ = nullptr;
  Exports x_{};
};

// The info-hash of a torrent file, as 40 hexadecimal digits.
std::string InfoHashHex(const std::string& torrent) {
  CMetainfo m("probe", "");
  const std::string bytes = ReadWholeFile(torrent);
  if (m.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) return "";
  uint8_t h[20];
  m.InfoHash(h);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : h) hex += {digits[b >> 4], digits[b & 15]};
  return hex;
}

// Peers the tracker names for `hex` to an announce from port 1 (where nobody listens): from
// 127.0.0.1, whatever the tracker's address, so that no seed takes it for one of the engine's.
size_t PeersAt(const Opentracker& tracker, const std::string& hex) {
  const std::string reply = tracker.Announce(hex);
  const size_t body = announce::BodyStart(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  if (body == 0) return 0;
  size_t n = 0;
  announce::CompactPeers(reinterpret_cast<const uint8_t*>(reply.data()) + body, reply.size() - body,
                         [&](uint32_t, uint16_t port) { n += ntohs(port) != 1; });
  return n;
}

class P2PDownloadInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = dir_.path() + "/content";
    files_ = MakeContent(content_);
    target_ = dir_.path() + "/got/";
    std::filesystem::create_directories(target_);
    std::filesystem::create_directories(dir_.path() + "/tracker");
    ASSERT_TRUE(engine_.Start());
  }
  // Waits for the download to finish and compares what arrived with what was sent.
  void ExpectFinished(uint32_t task, const std::function<std::string()>& peerLog) {
    ASSERT_NE(task, 0u);
    // The status says "finished" once the last piece is written; the files take their final
    // names right after. Once checked, content of another tracker leaves the task list to be
    // shared anew, so the task may be gone by the time it is asked for.
    auto renamed = [&] {
      for (const auto& [name, bytes] : FilesUnder(target_))
        if (name.find(".rivlo") != std::string::npos) return false;
      return true;
    };
    ASSERT_TRUE(PollUntil(
        [&] {
          const std::string kind = engine_.Kind(task);
          return (kind == "finished" || kind.empty()) && !FilesUnder(target_).empty() && renamed();
        },
        std::chrono::seconds(90)))
        << "status " << engine_.Kind(task) << "\n"
        << peerLog();
    std::map<std::string, std::string> got = FilesUnder(target_);
    // The content arrives in a folder of the torrent's name, or directly in the target.
    std::string prefix;
    if (!got.count("a.dat")) prefix = "content/";
    for (const auto& [name, bytes] : files_) {
      ASSERT_TRUE(got.count(prefix + name)) << prefix + name;
      EXPECT_TRUE(got[prefix + name] == bytes) << name;
    }
  }

  test::TempDir dir_;
  std::string content_, target_;
  std::map<std::string, std::string> files_;
  HostedEngine engine_;
};

TEST_F(P2PDownloadInteropTest, ALibtorrentSeedFoundThroughOpentracker) {
  Opentracker tracker;
  test::LibtorrentSeed seed;
  const std::string torrent = dir_.path() + "/content.torrent";
  // The tracker's port is needed in the torrent, its list needs the torrent's hash: the port
  // is taken first, the tracker started once the seed has written the torrent. The seed
  // announces every second, so it is heard once the tracker is up.
  const uint16_t port = morvex::test::FreeLoopbackPort();
  const std::string url = "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) + "/announce";
  ASSERT_TRUE(seed.Start(dir_.path(), content_, "127.0.0.31", kPieceLength, torrent, url)) << seed.Log();
  ASSERT_TRUE(tracker.Start(dir_.path() + "/tracker", kTrackerAddress, {seed.HashHex()}, port))
      << tracker.Log();
  ASSERT_TRUE(PollUntil([&] { return PeersAt(tracker, seed.HashHex()) > 0; }));

  ExpectFinished(engine_.AddMetainfo(target_, torrent), [&] { return seed.Log(); });
}

TEST_F(P2PDownloadInteropTest, AnAria2SeedFoundThroughOpentracker) {
  Opentracker tracker;
  const uint16_t port = morvex::test::FreeLoopbackPort();
  const std::string url = "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) + "/announce";
  const std::string torrent = dir_.path() + "/content.torrent";
  ASSERT_EQ(morvex::test::RunCommand({"/usr/bin/mktorrent", "-a", url, "-l", "15", "-o", torrent, content_})
                .exitCode,
            0);
  const std::string hash = InfoHashHex(torrent);
  ASSERT_EQ(hash.size(), 40u);
  ASSERT_TRUE(tracker.Start(dir_.path() + "/tracker", kTrackerAddress, {hash}, port)) << tracker.Log();

  // The engine announces first, so that aria2 hears of it in its first reply and dials in.
  const uint32_t task = engine_.AddMetainfo(target_, torrent);
  ASSERT_NE(task, 0u);
  ASSERT_TRUE(PollUntil([&] { return PeersAt(tracker, hash) > 0; })) << "the engine did not announce";
  morvex::test::ChildProcess aria2;
  const std::string log = dir_.path() + "/aria2.log";
  ASSERT_TRUE(aria2.Start(
      {"/usr/bin/aria2c", "--dir=" + dir_.path(), "--interface=127.0.0.32",
       "--listen-port=" + std::to_string(morvex::test::FreeLoopbackPort()), "--enable-dht=false",
       "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
       "--bt-seed-unverified=true", "--seed-ratio=0.0", "--check-integrity=false", "--file-allocation=none",
       "--summary-interval=0", "--console-log-level=notice", "--bt-require-crypto=false", torrent},
      log));
  ExpectFinished(task, [&] { return ReadWholeFile(log); });
}

// ---- every file of a torrent, refused adds, names, partial files lost behind a killed engine ----

int Fail(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "FAILED: %s\n%s\n", what.c_str(), detail.c_str());
  return 1;
}

// The sample content with empty files beside the others, at the top and in a folder.
std::map<std::string, std::string> MakeContentWithEmptyFiles(const std::string& root) {
  std::map<std::string, std::string> files = MakeContent(root);
  for (const char* name : {"empty.dat", "sub/none.dat"}) {
    files[name] = "";
    WriteWholeFile(root + "/" + name, "");
  }
  return files;
}

// A check over files the engine may be renaming meanwhile: a file that vanishes under the walk
// makes the check say "not yet".
bool WhileRenaming(const std::function<bool()>& check) {
  try {
    return check();
  } catch (const std::exception&) {
    return false;
  }
}

bool PartialFilesUnder(const std::string& folder) {
  for (const auto& [name, bytes] : FilesUnder(folder))
    if (name.find(".rivlo") != std::string::npos) return true;
  return false;
}

// Each kind of seed sends content with empty files (and a single file) to the engine, which is
// added the torrent under names a browser gives: after a truncated copy of the same name, with a
// ':' in it, or without the content's extension.
TEST(TorrentInterop, EveryFileArrivesFromEachKindOfSeed) {
  morvex::test::TempFolder dir("torrent-seeds");
  const std::string root = dir.Root().string();
  const int rc = morvex::test::RunInNetNamespace([&]() -> int {
    // Transmission keeps one peer per address: it, the tracker with the engine and the test's own
    // announces (from 127.0.0.1, which transmission ignores) each have one of their own.
    if (std::system((std::string("ip addr add ") + kNamespaceTrackerAddress + "/32 dev lo").c_str()) != 0 ||
        std::system("ip addr add 198.51.100.31/32 dev lo") != 0)
      return Fail("no addresses for the tracker and transmission");
    HostedEngine engine;
    if (!engine.Start()) return Fail("the engine did not start");
    struct Row {
      const char* seed;         // libtorrent, aria2, transmission
      const char* torrentName;  // the metainfo file's name as added, without ".torrent"
      bool single;              // one file instead of the folder
      bool truncatedFirst;      // a cut copy of the same name is added (and refused) first
      const char* savedAs;      // where the single file lands in the target
    };
    const Row rows[] = {
        {"libtorrent", "con:tent", false, true, ""},
        {"aria2", "content", false, false, ""},
        {"transmission", "content", false, false, ""},
        {"libtorrent", "film [site]", true, false, "film [site].mkv"},
        // A Chinese name, handed over in the system code page as the tray hands it on.
        {"libtorrent", "电影", true, false, "电影.mkv"},
        // The second byte of "運" is that of '\\'.
        {"libtorrent", "運動會", true, false, "運動會.mkv"},
    };
    int n = 0;
    for (const Row& row : rows) {
      const std::string rowDir = root + "/row" + std::to_string(n++);
      const std::string what = std::string(row.seed) + " " + row.torrentName;
      std::filesystem::create_directories(rowDir + "/tracker");
      std::filesystem::create_directories(rowDir + "/add");
      const std::string target = rowDir + "/got/";
      std::filesystem::create_directories(target);
      std::map<std::string, std::string> files, meeting;
      // Transmission maps ':' in the names of what it seeds itself, and so cannot send both.
      const std::vector<test::MeetingNames> groups =
          test::NamesThatMeet(std::string(row.seed) != "transmission");
      std::string content;
      if (row.single) {
        content = rowDir + "/Holiday.Film.2020.mkv";
        files[row.savedAs] = test::SampleBytes(200001, 5);
        WriteWholeFile(content, files[row.savedAs]);
      } else {
        content = rowDir + "/content";
        files = MakeContentWithEmptyFiles(content);
        test::AddChineseNames(content, &files);
        meeting = test::AddNamesThatMeet(content + "/meet", groups);
        // transmission-create leaves empty files out of its torrents.
        if (std::string(row.seed) == "transmission")
          std::erase_if(files, [](const auto& f) { return f.second.empty(); });
      }
      const std::string made = rowDir + "/made.torrent";
      const uint16_t port = morvex::test::FreeLoopbackPort();
      // Transmission takes no peer on a loopback address: its tracker, and so every peer the
      // tracker names, is on an address of this namespace's own.
      const bool transmission = std::string(row.seed) == "transmission";
      const char* trackerAddress = transmission ? kNamespaceTrackerAddress : kTrackerAddress;
      const std::string url =
          "http://" + std::string(trackerAddress) + ":" + std::to_string(port) + "/announce";
      Opentracker tracker;
      test::LibtorrentSeed lt;
      morvex::test::ChildProcess other;
      const std::string seedLog = rowDir + "/seed.log";
      std::string hash;
      if (std::string(row.seed) == "libtorrent") {
        if (!lt.Start(rowDir, content, "127.0.0.31", kPieceLength, made, url))
          return Fail("no seed", lt.Log());
        hash = lt.HashHex();
      } else if (std::string(row.seed) == "aria2") {
        if (morvex::test::RunCommand({"/usr/bin/mktorrent", "-a", url, "-l", "15", "-o", made, content})
                .exitCode)
          return Fail("mktorrent failed");
      } else {
        if (morvex::test::RunCommand(
                {"/usr/bin/transmission-create", "-o", made, "-t", url, "-s", "32", content})
                .exitCode)
          return Fail("transmission-create failed");
      }
      if (hash.empty()) hash = InfoHashHex(made);
      if (hash.size() != 40) return Fail("no info-hash", what);
      if (!tracker.Start(rowDir + "/tracker", trackerAddress, {hash}, port))
        return Fail("no tracker", tracker.Log());
      if (!lt.HashHex().empty() && !PollUntil([&] { return PeersAt(tracker, hash) > 0; }))
        return Fail("the seed did not announce", lt.Log());

      const std::string added = rowDir + "/add/" + row.torrentName + ".torrent";
      const std::string whole = ReadWholeFile(made);
      if (row.truncatedFirst) {
        // An interrupted browser download: refused, and nothing of it stays to be taken up.
        WriteWholeFile(added, whole.substr(0, whole.size() / 2));
        if (engine.AddMetainfo(target, added) != 0) return Fail("a truncated torrent was added", what);
        for (const auto& e : std::filesystem::directory_iterator(HostedEngine::DataFolder()))
          if (e.path().extension() == ".get" || e.path().extension() == ".riv")
            return Fail("the refused add left " + e.path().string(), what);
      }
      WriteWholeFile(added, whole);
      const uint32_t task = engine.AddMetainfo(target, added);
      if (task == 0) return Fail("the torrent was refused", what);
      if (std::string(row.seed) == "aria2") {
        // The engine announces first, so that the seed hears of it in its first reply and dials in.
        if (!PollUntil([&] { return PeersAt(tracker, hash) > 0; }))
          return Fail("the engine did not announce");
        if (!other.Start({"/usr/bin/aria2c", "--dir=" + rowDir, "--interface=127.0.0.32",
                          "--listen-port=" + std::to_string(morvex::test::FreeLoopbackPort()),
                          "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                          "--enable-peer-exchange=false", "--bt-seed-unverified=true", "--seed-ratio=0.0",
                          "--check-integrity=false", "--file-allocation=none", "--summary-interval=0",
                          "--console-log-level=notice", "--bt-require-crypto=false", made},
                         seedLog))
          return Fail("aria2 did not start");
      } else if (transmission) {
        if (!PollUntil([&] { return PeersAt(tracker, hash) > 0; }))
          return Fail("the engine did not announce");
        // Plain TCP connections only: the engine speaks neither the encrypted handshake nor uTP
        // (which transmission would try first, falling back only after a long time-out).
        std::filesystem::create_directories(rowDir + "/transmission");
        WriteWholeFile(
            rowDir + "/transmission/settings.json",
            R"({"bind-address-ipv4": "198.51.100.31", "utp-enabled": false, "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,)"
            R"( "port-forwarding-enabled": false})");
        if (!other.Start({"/usr/bin/transmission-cli", "-et", "-w", rowDir, "-g", rowDir + "/transmission",
                          "-p", std::to_string(morvex::test::FreeLoopbackPort()), "-U", made},
                         seedLog))
          return Fail("transmission-cli did not start");
      }
      std::string why = "nothing yet";
      const bool arrived = PollUntil(
          [&] {
            return WhileRenaming([&] {
              if (PartialFilesUnder(target)) return false;
              if (row.single) {
                const auto got = FilesUnder(target);
                auto it = got.find(row.savedAs);
                why = it == got.end() ? std::string(row.savedAs) + " is missing" : "differs";
                return got.size() == 1 && it != got.end() && it->second == files[row.savedAs];
              }
              return test::ArrivedWhole(files, target, &why, "content") &&
                     test::LandedApart(groups, meeting, target + "meet", &why);
            });
          },
          std::chrono::seconds(90));
      if (!arrived)
        return Fail("not every file arrived from " + what + ": " + why + ", status " + engine.Kind(task),
                    lt.Log() + ReadWholeFile(seedLog));
      if (!row.single) {
        const std::string top = "\n" + test::ListedNames(target),
                          folder = test::ListedNames(target + "d-影片"),
                          meet = test::ListedNames(target + "meet");
        if (top.find("\n影片.avi\n") == std::string::npos || top.find("\nd-影片\n") == std::string::npos ||
            folder != "__ __.txt\n报纸 第1版.bin\n" || meet != test::ListedMeetingNames(groups))
          return Fail("ls lists other names from " + what, top + "--\n" + folder + "--\n" + meet);
      }
      // Content of another tracker is not seeded: its copy in the Data folder goes once it is
      // checked, whatever characters its name has.
      std::string key = row.torrentName;
      std::replace(key.begin(), key.end(), ':', '_');
      const std::string copy = HostedEngine::DataFolder() + key + ".get";
      if (!PollUntil([&] { return !std::filesystem::exists(copy); }, std::chrono::seconds(30)))
        return Fail("the finished download left its copy " + copy, what);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A torrent that cannot be taken is refused with its true cause, told to the host, and leaves
// nothing in the Data folder: the whole torrent of the same name added next is taken.
TEST(TorrentInterop, RefusedAddsNameTheirCauseAndLeaveNothingBehind) {
  morvex::test::TempFolder dir("torrent-refusals");
  const std::string root = dir.Root().string();
  const int rc = morvex::test::RunInNetNamespace([&]() -> int {
    HostedEngine engine;
    if (!engine.Start()) return Fail("the engine did not start");
    const std::string content = root + "/content";
    MakeContent(content);
    const std::string made = root + "/made.torrent";
    if (morvex::test::RunCommand(
            {"/usr/bin/mktorrent", "-a", "http://127.0.0.30:6969/announce", "-l", "15", "-o", made, content})
            .exitCode)
      return Fail("mktorrent failed");
    const std::string good = ReadWholeFile(made);
    const std::string hashes = std::to_string(3 * 20) + ":" + std::string(3 * 20, 'h');
    auto torrent = [](const std::string& info) {
      return "d8:announce31:http://127.0.0.30:6969/announce4:info" + info + "e";
    };
    std::string huge = good;
    huge.resize(200000, ' ');  // a valid start and then far more than a metainfo holds
    const struct {
      const char* name;
      std::string bytes;
      MetainfoFault cause;
    } rows[] = {
        {"movie", good.substr(0, good.size() / 2), MetainfoFault::BadBencode},
        {"big", huge, MetainfoFault::TooLarge},
        {"escape",
         torrent("d5:filesld6:lengthi40000e4:pathl2:..5:x.bineee4:name4:pack12:piece lengthi16384e6:pieces" +
                 hashes + "e"),
         MetainfoFault::PathOutside},
        {"giant", torrent("d6:lengthi4294967296e4:name1:a12:piece lengthi16384e6:pieces" + hashes + "e"),
         MetainfoFault::ContentTooLarge},
        {"negative",
         torrent("d5:filesld6:lengthi40001e4:pathl1:aeed6:lengthi-1e4:pathl1:beee4:name4:pack"
                 "12:piece lengthi16384e6:pieces" +
                 hashes + "e"),
         MetainfoFault::NegativeLength},
        {"nopieces", torrent("d6:lengthi40000e4:name1:a12:piece lengthi16384ee"), MetainfoFault::Incomplete},
        {"again", good, MetainfoFault::DuplicateHash},  // the content of a task that runs already
    };
    std::filesystem::create_directories(root + "/add");
    WriteWholeFile(root + "/add/first.torrent", good);
    if (engine.AddMetainfo(root + "/got/", root + "/add/first.torrent") == 0) return Fail("the first add");
    for (const auto& row : rows) {
      const std::string added = root + "/add/" + row.name + ".torrent";
      WriteWholeFile(added, row.bytes);
      const size_t notices = Recorder::Get().Count(RespNotice);
      if (engine.AddMetainfo(root + "/got/", added) != 0) return Fail("taken", row.name);
      if (Recorder::Get().Count(RespNotice) != notices + 1) return Fail("not one notice", row.name);
      const std::vector<uint8_t> notice = Recorder::Get().Last(RespNotice);
      if (GetStr(&notice[notice::kText], notice::kTextSize) !=
          plat::Utf8ToGbkLossy(MetainfoFaultNotice(row.cause)))
        return Fail("the notice names another cause", row.name);
      for (const char* ext : {".get", ".riv"})
        if (std::filesystem::exists(HostedEngine::DataFolder() + row.name + ext))
          return Fail(std::string("the refused add left ") + ext, row.name);
    }
    // The copy of the running task is its own, not the refused duplicate's.
    if (!std::filesystem::exists(HostedEngine::DataFolder() + "first.get"))
      return Fail("the first copy is gone");
    const std::string log = ReadWholeFile(HostedEngine::DataFolder() + "hawser.log");
    for (MetainfoFault cause :
         {MetainfoFault::BadBencode, MetainfoFault::TooLarge, MetainfoFault::PathOutside,
          MetainfoFault::ContentTooLarge, MetainfoFault::NegativeLength, MetainfoFault::Incomplete,
          MetainfoFault::DuplicateHash})
      if (log.find(MetainfoFaultText(cause)) == std::string::npos)
        return Fail("not logged", MetainfoFaultText(cause));

    // The whole torrent under the truncated one's name (another content than the first's).
    const std::string other = root + "/other";
    std::filesystem::create_directories(other);
    WriteWholeFile(other + "/x.dat", test::SampleBytes(50000, 3));
    std::filesystem::remove(root + "/add/movie.torrent");
    if (morvex::test::RunCommand({"/usr/bin/mktorrent", "-a", "http://127.0.0.30:6969/announce", "-l", "15",
                                  "-o", root + "/add/movie.torrent", other})
            .exitCode)
      return Fail("mktorrent failed");
    if (engine.AddMetainfo(root + "/got2/", root + "/add/movie.torrent") == 0)
      return Fail("the whole torrent of the refused one's name is refused");
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// An engine killed mid-download whose partial file is then deleted or cut short: started again,
// it fetches what the file lost instead of trusting the saved piece state, and every file equals
// the seed's.
TEST(TorrentInterop, AKilledEngineFetchesWhatItsPartialFileLost) {
  for (const char* loss : {"deleted", "cut short"}) {
    // Each case in a namespace of its own: no tracker or seed remembers the engines of another.
    morvex::test::TempFolder dir("torrent-lost-partial");
    const std::string root = dir.Root().string();
    const int rc = morvex::test::RunInNetNamespace([&]() -> int {
      const std::string content = root + "/content";
      std::map<std::string, std::string> files = MakeContentWithEmptyFiles(content);
      files["a.dat"] = test::SampleBytes(1500000, 9);
      WriteWholeFile(content + "/a.dat", files["a.dat"]);
      // The seed sends slowly enough for the engine to be killed half way.
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has no other thread yet
      setenv("LT_SEED_UPLOAD_LIMIT", "400000", 1);
      const std::string made = root + "/content.torrent";
      const uint16_t port = morvex::test::FreeLoopbackPort();
      const std::string url =
          "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) + "/announce";
      // Each engine meets a fresh seed, started once that engine listens: a seed that found the
      // engine's address and port refused (the killed engine, or the next one not yet up) waits a
      // minute before it dials them again.
      auto seed = std::make_unique<test::LibtorrentSeed>();
      const auto startSeed = [&] {
        seed = nullptr;
        seed = std::make_unique<test::LibtorrentSeed>();
        return seed->Start(root, content, "127.0.0.31", kPieceLength, made, url);
      };
      if (!startSeed()) return Fail("no seed", seed->Log());
      Opentracker tracker;
      std::filesystem::create_directories(root + "/tracker");
      if (!tracker.Start(root + "/tracker", kTrackerAddress, {seed->HashHex()}, port))
        return Fail("no tracker");
      const std::string host = OwnFolder() + "engine_host";
      const auto lastDone = [](const std::string& out) -> uint64_t {
        const size_t at = out.rfind("done ");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 5));
      };
      const std::string program = root + "/engine", target = program + "/got/";
      std::filesystem::create_directories(target);
      std::filesystem::copy_file(OwnFolder() + "libHawser.so", program + "/libHawser.so");
      morvex::test::ChildProcess first;
      // Every name the engine looks up leads to an address where nobody answers.
      if (!first.Start({host, program, "127.0.0.99", "torrent", made, target}, program + "/first.out"))
        return Fail("no engine", loss);
      if (!PollUntil([&] { return lastDone(ReadWholeFile(program + "/first.out")) >= 600000; },
                     std::chrono::seconds(60)))
        return Fail("no progress", ReadWholeFile(program + "/first.out") + seed->Log());
      ::kill(first.Pid(), SIGKILL);
      first.Stop();
      std::string partial;
      for (const auto& e : std::filesystem::recursive_directory_iterator(target))
        if (e.path().filename() == "a.dat.rivlo") partial = e.path().string();
      if (partial.empty()) return Fail("no partial file", loss);
      if (std::string(loss) == "deleted")
        std::filesystem::remove(partial);
      else
        std::filesystem::resize_file(partial, 100000);

      morvex::test::ChildProcess second;
      if (!second.Start({host, program, "127.0.0.99", "torrent", made, target}, program + "/second.out"))
        return Fail("no second engine", loss);
      if (!PollUntil(
              [&] { return ReadWholeFile(program + "/second.out").find("task ") != std::string::npos; }))
        return Fail("the second engine took no task", ReadWholeFile(program + "/second.out"));
      if (!startSeed()) return Fail("no second seed", loss);
      std::string why = "nothing yet";
      const bool arrived = PollUntil(
          [&] {
            return WhileRenaming([&] {
              return !PartialFilesUnder(target) && test::ArrivedWhole(files, target, &why, "content");
            });
          },
          std::chrono::seconds(90));
      second.Stop();
      if (!arrived)
        return Fail(std::string("after the partial file was ") + loss + ": " + why,
                    ReadWholeFile(program + "/second.out"));
      return 0;
    });
    EXPECT_EQ(rc, 0) << loss;
  }
}

}  // namespace
}  // namespace hawser
