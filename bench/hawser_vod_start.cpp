// How soon ten seconds of a 64 MiB, three-hour, two-track MP4 (moov at the end) are playable
// while it downloads from one seed capped at 163,840 B/s: the engine's play task against a
// libtorrent leecher that sets deadlines on the same pieces (pieces 0 and 1, the moov's, those
// of seconds 0-10) from the same seed, and against the cap's own limit for those bytes.
// Until the engine's own seed task exists the seed is libtorrent's, capped alike.
//
//   hawser_vod_start_bench [tmpfs folder, default /dev/shm]
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/leecher_seconds.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/vod_task.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/process_memory.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

using namespace hawser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kPieceLength = 256 * 1024;
constexpr uint64_t kFileSize = 64ull << 20;
constexpr uint32_t kSeconds = 3 * 3600;
constexpr uint32_t kCap = 163840;
constexpr uint32_t kPlayable = 10;

void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}
std::string Box(const char* type, const std::string& body) {
  std::string s;
  Put32(s, static_cast<uint32_t>(8 + body.size()));
  return s + std::string(type, 4) + body;
}
std::string FullBox(const char* type, const std::string& body) {
  return Box(type, std::string(4, '\0') + body);
}

// One track: `perSecond` samples of `delta` each second at `timeScale`, one chunk per second at
// `chunkAt(i)`, samples of `sampleSize` bytes.
std::string Track(uint32_t timeScale, uint32_t perSecond, uint32_t delta, uint32_t sampleSize,
                  const std::vector<uint32_t>& chunks) {
  std::string mdhd;
  for (uint32_t w : {0u, 0u, timeScale, kSeconds * timeScale, 0u}) Put32(mdhd, w);
  std::string stts, stsc, stco, stsz;
  for (uint32_t w : {1u, kSeconds * perSecond, delta}) Put32(stts, w);
  for (uint32_t w : {1u, 1u, perSecond, 1u}) Put32(stsc, w);
  Put32(stco, static_cast<uint32_t>(chunks.size()));
  for (uint32_t c : chunks) Put32(stco, c);
  Put32(stsz, 0);
  Put32(stsz, kSeconds * perSecond);
  for (uint32_t i = 0; i < kSeconds * perSecond; ++i) Put32(stsz, sampleSize);
  const std::string stbl = Box(
      "stbl", FullBox("stts", stts) + FullBox("stsc", stsc) + FullBox("stco", stco) + FullBox("stsz", stsz));
  return Box("trak", Box("mdia", FullBox("mdhd", mdhd) + Box("minf", stbl)));
}

struct Layout {
  uint64_t moovAt = 0;
  uint32_t secondTen = 0;  // where second 10 of the first track begins
};

// ftyp, a media box of pseudo-random bytes (each second: video, then audio), then the moov.
Layout WriteMp4(const std::string& path) {
  const std::string ftyp = Box("ftyp", std::string("isom\0\0\x02\0isomiso2mp41", 20));
  const uint32_t dataAt = static_cast<uint32_t>(ftyp.size() + 8);
  auto moovFor = [&](uint32_t perSecondBytes) {
    std::vector<uint32_t> video, audio;
    for (uint32_t i = 0; i < kSeconds; ++i) {
      video.push_back(dataAt + i * perSecondBytes);
      audio.push_back(dataAt + i * perSecondBytes + perSecondBytes * 4 / 5);
    }
    return Box("moov", Track(1000, 25, 40, perSecondBytes * 4 / 5 / 25, video) +
                           Track(44100, 10, 4410, perSecondBytes / 5 / 10, audio));
  };
  const size_t moovSize = moovFor(0).size();
  const uint64_t media = kFileSize - dataAt - moovSize;
  const auto perSecond = static_cast<uint32_t>(media / kSeconds);
  const std::string moov = moovFor(perSecond);
  std::ofstream out(path, std::ios::binary);
  out << ftyp;
  std::string head;
  Put32(head, static_cast<uint32_t>(8 + media));
  out << head << "mdat";
  std::string chunk(1 << 20, '\0');
  uint32_t x = 11;
  for (uint64_t left = media; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << moov;
  return Layout{dataAt + media, dataAt + kPlayable * perSecond};
}

// Seconds until the play task has ten seconds playable; negative on failure.
double EngineStart(const std::string& root, const std::string& torrent, const uint8_t hash[20], uint16_t port,
                   long* residentKiB) {
  Engine().tempFolder = root + "/Temp/";
  std::filesystem::create_directories(Engine().tempFolder);
  RegisterVodTaskFactories();
  auto task = std::dynamic_pointer_cast<CVodTask>(
      Factories().play(PlayClass::Mp4, hash, "long.mp4", "rivlovod3gp.3gp"));
  if (!task || task->Start() != 0) return -1;
  // What an own-client seed hands over first.
  const std::string bytes = morvex::test::ReadWholeFile(torrent);
  {
    std::lock_guard<std::recursive_mutex> g(task->TaskLock());
    if (task->Metainfo()->Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) return -1;
    task->BuildDataFiles();
    std::ofstream(task->Metainfo()->CopyPath(), std::ios::binary) << bytes;
  }
  const auto start = Clock::now();
  auto conn = CTaskMgr::Instance().CreateConnection(
      kKindPeer, std::make_unique<CPeerRecord>(inet_addr("127.0.0.91"), htons(port), 0, nullptr), task.get());
  if (!conn) return -1;
  task->AddLiveConnection(conn);
  const bool ok = morvex::test::PollUntil(
      [&] { return task->Media().IndexEntries() != 0 && task->Media().PlayableSeconds() >= kPlayable; },
      std::chrono::seconds(300), std::chrono::milliseconds(2));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *residentKiB = morvex::test::ResidentKiB();
  if (ok)
    std::printf("engine: %u s of %u playable after %.2f s (%u table entries)\n",
                task->Media().PlayableSeconds(), task->Media().IndexEntries(), seconds,
                task->Media().IndexEntries());
  task->Stop();
  morvex::test::PollUntil([&] { return task->useCount.load() == 0; });
  return ok ? seconds : -1;
}

double LibtorrentStart(const std::string& root, const std::string& torrent, uint16_t port,
                       const std::vector<uint32_t>& pieces) {
  const std::string folder = root + "/lt";
  std::filesystem::create_directories(folder);
  std::string list;
  for (uint32_t p : pieces) list += (list.empty() ? "" : ",") + std::to_string(p);
  const morvex::test::CommandResult r = morvex::test::RunCommand(
      {"/usr/bin/python3", morvex::test::SourcePath("bench/lt_vod_leech.py").string(), torrent, folder,
       "127.0.0.92", "127.0.0.91:" + std::to_string(port), list});
  return morvex::bench::LeecherSeconds(r);
}

int Run(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/dev/shm";
  std::string tmpl = base + "/hawser-vod-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/seed");
  const Layout layout = WriteMp4(root + "/seed/long.mp4");

  // The pieces ten playable seconds need: the header's two, the moov's, and those up to second 10.
  const uint32_t count = static_cast<uint32_t>((kFileSize + kPieceLength - 1) / kPieceLength);
  std::vector<uint32_t> pieces{0, 1};
  for (uint32_t p = static_cast<uint32_t>(layout.moovAt / kPieceLength); p < count; ++p) pieces.push_back(p);
  for (uint32_t p = 2; p <= layout.secondTen / kPieceLength; ++p) pieces.push_back(p);
  const double limit = double(pieces.size()) * kPieceLength / kCap;

  setenv("LT_SEED_UPLOAD_LIMIT", std::to_string(kCap).c_str(), 1);  // before any thread starts
  test::LibtorrentSeed seed;
  if (!seed.Start(root, root + "/seed/long.mp4", "127.0.0.91", kPieceLength, root + "/long.torrent")) {
    std::fprintf(stderr, "the seed did not come up: %s\n", seed.Log().c_str());
    return 1;
  }
  Engine().dataFolder = root + "/Data/";
  std::filesystem::create_directories(Engine().dataFolder);
  Engine().peerId = "RiV0222-000000000098";
  CSettingsFile::Instance().Open(root + "/rivlo.cfg");
  InstallNetworkParts();
  CTaskMgr::Instance().StartDispatchers();
  CVodTask::SetControlPort(morvex::test::FreeLoopbackPort());

  long resident = 0;
  const double engine = EngineStart(root, root + "/long.torrent", seed.Hash(), seed.Port(), &resident);
  CTaskMgr::Instance().StopDispatchers();
  const double peer = LibtorrentStart(root, root + "/long.torrent", seed.Port(), pieces);
  std::filesystem::remove_all(root);
  if (engine <= 0 || peer <= 0) {
    std::fprintf(stderr, "a run failed (engine %.2f s, libtorrent %.2f s)\n", engine, peer);
    return 1;
  }
  std::printf(
      "%zu pieces of %u KiB for %u s playable: limit at %u B/s %.2f s, libtorrent %.2f s, engine %.2f s\n",
      pieces.size(), kPieceLength / 1024, kPlayable, kCap, limit, peer, engine);
  std::printf("resident while playing a %u-second two-track MP4: %.1f MiB (peak %.1f MiB)\n", kSeconds,
              double(resident) / 1024.0, double(morvex::test::PeakResidentKiB()) / 1024.0);
  std::printf("vod start vs max(libtorrent, pacing limit): %.3f\n", std::max(peer, limit) / engine);
  return 0;
}

}  // namespace

// Everything, engine and peers, in a network namespace of its own with only loopback.
int main(int argc, char** argv) {
  return morvex::test::RunInNetNamespace([&] { return Run(argc, argv); });
}
