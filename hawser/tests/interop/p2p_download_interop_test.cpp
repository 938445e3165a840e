// Whole downloads through the host's exports: the engine loaded by name fetches a multi-file
// torrent from a real seed that it finds through opentracker. The engine never dials the peers
// a standard tracker names; the seeds learn of the engine from the tracker and dial in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "platform/socket.h"
#include "testing/command.h"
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
  // Adds a download of `torrent` into `folder`; its task number, 0 when refused.
  uint32_t AddMetainfo(const std::string& folder, const std::string& torrent) {
    auto rec = Command(2, 1);
    PutStr(rec, 16, folder, folder.size());
    PutStr(rec, 276, torrent, torrent.size());
    std::vector<uint8_t> reply(16, 0);
    if (x_.SendCommand2(rec.data(), reply.data()) != 0) return 0;
    return plat::GetLE32(&reply[12]);
  }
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

// Peers the tracker names for `hash` to an announce from port 1 (where nobody listens).
size_t PeersAt(const Opentracker& tracker, const std::string& hex) {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const std::string request = announce::BuildRequest(hash, "-PR0001-000000000000", 1, 1, "");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(kTrackerAddress);
  a.sin_port = htons(tracker.Port());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
  }
  ::close(fd);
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

}  // namespace
}  // namespace hawser
