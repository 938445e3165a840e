// Serving a share over the shared UDP channel: one engine shares a folder of 100 files, another
// finds its 4 MiB file through the rendezvous emulator and fetches it over UDP, block by block in
// fragments. Its peer is libtorrent fetching the same file over uTP between two sessions on the
// same loopback path, in the same run. The engine reads one datagram per dispatcher pass and
// asks one block at a time, so its rate is capped at one block per 18 passes; the ratio is to
// the lower of that cap (measured here) and the uTP rate.
//
// Also printed: verification of a finished 256 MiB file against sha1sum (the engine paces itself
// at 1 ms per 16 KiB) and the sharing engine's peak resident memory after 64 addresses and
// forged datagrams were served.
//
//   hawser_udp_serving_bench [work folder, default /tmp]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_wire.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "platform/byte_order.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

using namespace hawser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServer = "127.0.0.95";
constexpr const char* kSeedSeenAt = "127.0.0.96";
constexpr uint32_t kFileSize = 4u << 20;
constexpr double kMB = 1e6;

std::string OwnFolder() {
  char buf[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? size_t(n) : 0);
  return p.substr(0, p.rfind('/') + 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteRandom(const std::string& path, uint64_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint32_t> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : chunk) w = gen();
    const auto n = std::min<uint64_t>(size - done, chunk.size() * 4);
    out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
    done += n;
  }
}

// Seconds until `line` shows in the log (polled every 2 ms); negative after `limit` seconds.
double WaitForLine(const std::string& log, const std::string& line, Clock::time_point from, double limit) {
  for (;;) {
    const double s = std::chrono::duration<double>(Clock::now() - from).count();
    if (ReadFile(log).find(line) != std::string::npos) return s;
    if (s > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string LineAfter(const std::string& log, const std::string& key) {
  const std::string text = ReadFile(log);
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

// The dispatcher's pass: a 5 ms wait and what little follows it.
double PassMilliseconds() {
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 200;
}

double PeakResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word)
    if (word == "VmHWM:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
  return -1;
}

// 64 addresses greet the sharing engine's channel and ask for different pieces, then forged
// greetings from 4000 more ports and malformed datagrams follow.
void Hammer(const std::string& hashHex, uint16_t channelPort) {
  uint8_t hash[20];
  HexToHash(hashHex, hash);
  std::vector<uint8_t> greeting(wire::kOwnGreetingSize, 0);
  greeting[0] = 14;
  std::memcpy(greeting.data() + 1, wire::kOwnName, 14);
  std::memcpy(greeting.data() + wire::kOwnHashOffset, hash, 20);
  std::memcpy(greeting.data() + wire::kOwnIdOffset, "RiV0222-hammerhammer", 20);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(channelPort);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  std::mt19937 gen(3);
  auto send = [&](int s, const std::vector<uint8_t>& d) {
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  std::vector<int> sockets;
  for (int i = 0; i < 64; ++i) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockets.push_back(s);
    send(s, greeting);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 64; ++i) {
      send(sockets[size_t(i)], wire::MakeRequest(uint32_t(i + round) % 64, 0, 16384));
      std::vector<uint8_t> junk(gen() % 1400);
      for (auto& b : junk) b = uint8_t(gen());
      send(sockets[size_t(i)], junk);
    }
  for (int i = 0; i < 4000; ++i) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    send(s, greeting);
    ::close(s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int s : sockets) ::close(s);
}

int Run(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/tmp";
  morvex::test::TempFolder work("hawser-serving-bench", base);
  const std::string root = work.Dir();
  const std::string host = OwnFolder() + "../bin/engine_host";
  for (const char* side : {"seeder", "fetcher"}) {
    std::filesystem::create_directories(root + side);
    std::filesystem::copy_file(OwnFolder() + "../bin/libHawser.so", root + side + "/libHawser.so");
  }
  std::filesystem::create_directories(root + "share");
  std::filesystem::create_directories(root + "utp");
  const std::string film = root + "share/film.avi";
  WriteRandom(film, kFileSize, 1);
  for (int i = 0; i < 99; ++i)
    WriteRandom(root + "share/extra" + std::to_string(i) + ".avi", 70000, uint32_t(i + 2));

  // ---- libtorrent over uTP, the same file ----
  const auto utp =
      morvex::test::RunCommand({"/usr/bin/python3", morvex::test::SourcePath("bench/lt_pair.py").string(),
                                film, root + "utp", "127.0.0.97", "127.0.0.98"});
  double utpSeconds = -1;
  if (utp.exitCode == 0) std::sscanf(utp.output.c_str(), "seconds %lf", &utpSeconds);
  if (utpSeconds <= 0) {
    std::fprintf(stderr, "the uTP transfer failed: %s\n", utp.output.c_str());
    return 1;
  }

  // ---- the two engines ----
  test::RendezvousEmulator server(kServer, morvex::test::FreeLoopbackPort());
  if (!server.Start()) return 1;
  server.Command(std::string("listaddr ") + kSeedSeenAt);
  server.Command("listnat 1");
  morvex::test::ChildProcess seeder, fetcher;
  const std::string seederLog = root + "seeder.log", fetcherLog = root + "fetcher.log";
  if (!seeder.Start({host, root + "seeder", kServer, "share", root + "share", film}, seederLog)) return 1;
  if (WaitForLine(seederLog, "seeding ", Clock::now(), 300) < 0) {
    std::fprintf(stderr, "the sharing engine did not come up:\n%s", ReadFile(seederLog).c_str());
    return 1;
  }
  const std::string hash = LineAfter(seederLog, "seeding ");
  const std::string seenAt = server.Command("engine");
  const uint16_t channelPort = uint16_t(std::stoi(seenAt.substr(seenAt.find(':') + 1)));
  const pid_t seederPid = [&] {
    const auto r = morvex::test::RunCommand({"/usr/bin/pgrep", "-n", "-f", root + "seeder"});
    return pid_t(std::atoi(r.output.c_str()));
  }();

  if (!fetcher.Start({host, root + "fetcher", kServer, "fetch", hash, root + "fetcher/film.avi"}, fetcherLog))
    return 1;
  const double online = WaitForLine(fetcherLog, "task ", Clock::now(), 60);
  const auto taskAdded = Clock::now();
  const double engineSeconds = online < 0 ? -1 : WaitForLine(fetcherLog, "complete", taskAdded, 600);
  if (engineSeconds < 0 || ReadFile(root + "fetcher/film.avi") != ReadFile(film)) {
    std::fprintf(stderr, "the engine's fetch failed:\n%s", ReadFile(fetcherLog).c_str());
    return 1;
  }
  fetcher.Stop();

  Hammer(hash, channelPort);
  const double peak = PeakResidentMiB(seederPid);
  seeder.Stop();

  // ---- verification of a finished 256 MiB file ----
  const std::string big = root + "big.avi";
  WriteRandom(big, 256ull << 20, 9);
  Engine().dataFolder = root;
  CMetainfo m("big.avi", big);
  if (m.CreateFromFile() != 0) return 1;
  auto t0 = Clock::now();
  const int verified = m.VerifyFile(big, true);
  const double verifySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  const auto sum = morvex::test::RunCommand({"/usr/bin/sha1sum", big});
  const double sumSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double paceLimit = 16384.0 / 0.001 / kMB;  // 1 ms per 16 KiB
  const double verifyRate = (256ull << 20) / verifySeconds / kMB, sumRate = (256ull << 20) / sumSeconds / kMB;
  std::printf("verify 256 MiB: %.2f MB/s (%s), sha1sum %.1f MB/s, pacing limit %.1f MB/s: %.2f\n", verifyRate,
              verified == 0 ? "matches" : "MISMATCH", sumRate, paceLimit,
              verifyRate / std::min(sumRate, paceLimit));
  (void)sum;

  const double pass = PassMilliseconds();
  const double limit = 16384.0 / (18 * pass / 1000.0);
  const double engineRate = kFileSize / engineSeconds, utpRate = kFileSize / utpSeconds;
  std::printf(
      "sharing engine: 100 shares, 64 addresses served and forged datagrams: peak resident %.1f MiB\n", peak);
  std::printf(
      "reliable udp 4 MiB: %.1f KB/s (%.2f s); uTP %.1f KB/s (%.2f s); pacing limit %.1f KB/s "
      "(pass %.2f ms)\n",
      engineRate / 1e3, engineSeconds, utpRate / 1e3, utpSeconds, limit / 1e3, pass);
  std::printf("reliable udp vs min(utp, pacing limit): %.2f\n", engineRate / std::min(utpRate, limit));
  return 0;
}

}  // namespace

// Everything, engine and peers, in a network namespace of its own with only loopback.
int main(int argc, char** argv) {
  return morvex::test::RunInNetNamespace([&] { return Run(argc, argv); });
}
