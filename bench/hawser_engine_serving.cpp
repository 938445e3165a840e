// One engine seeding to another over TCP: the first engine shares a file, its upload cap raised
// above the pacing; a second engine of its own client fetches it by info-hash, sent to the first
// over TCP by the rendezvous emulator's connect order (its peer lists stay empty, so nothing
// goes over UDP). The first engine's pacing releases one 16 KiB block per upload interval of
// 100 ms engine-wide, a ceiling of 163,840 B/s. The peer, in the same run: two libtorrent
// sessions over TCP, the seed's upload capped at that ceiling. The last line is the second
// engine's rate over libtorrent's. Both engines run in engine_host, everything in a network
// namespace of this benchmark's own (needs root).
//
//   hawser_engine_serving_bench [MiB, default 4]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "hawser/tests/files_fixture.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvex::test::ReadWholeFile;

constexpr double kCeiling = 16384.0 * 10;  // one block per 100 ms
constexpr const char* kServer = "127.0.0.1";
constexpr const char* kUploadCap = "1000000";

// libtorrent seeding the same file to libtorrent over TCP, capped at the ceiling: B/s, or -1.
double LibtorrentRate(const std::string& dir, size_t bytes) {
  const auto run = morvex::test::RunCommand(
      {"/usr/bin/python3", morvex::test::SourcePath("bench/lt_pair.py").string(), dir + "/served.dat",
       dir + "/lt", "127.0.0.97", "127.0.0.98", std::to_string(static_cast<long>(kCeiling)), "tcp"});
  double seconds = -1;
  if (run.exitCode != 0 || std::sscanf(run.output.c_str(), "seconds %lf", &seconds) != 1 || seconds <= 0) {
    std::fprintf(stderr, "the libtorrent transfer failed: %s\n", run.output.c_str());
    return -1;
  }
  return double(bytes) / seconds;
}

// The text after `key` on the first line of `log` holding it; empty without one.
std::string After(const std::string& log, const std::string& key) {
  const size_t at = log.find(key);
  if (at == std::string::npos) return "";
  const size_t end = log.find('\n', at);
  return end == std::string::npos ? "" : log.substr(at + key.size(), end - at - key.size());
}

// The fetching engine's rate from its first bytes to its last: polls its log every 2 ms.
double FetchRate(const std::string& log, size_t total, double limitSeconds) {
  const auto start = Clock::now();
  double firstAt = -1, firstBytes = 0;
  for (;;) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s > limitSeconds) return -1;
    const std::string text = ReadWholeFile(log);
    if (firstAt < 0) {
      const std::string done = After(text, "\ndone ");
      if (!done.empty()) firstAt = s, firstBytes = std::strtod(done.c_str(), nullptr);
    }
    if (text.find("\ncomplete\n") != std::string::npos)
      return firstAt >= 0 && s > firstAt ? (double(total) - firstBytes) / (s - firstAt) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Measure(const std::string& dir, size_t mib) {
  std::string content(mib << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : content) c = static_cast<char>(gen());
  morvex::test::WriteWholeFile(dir + "/served.dat", content);
  const double peer = LibtorrentRate(dir, content.size());
  if (peer <= 0) return 1;

  hawser::test::RendezvousEmulator emulator(kServer, 8081);
  if (!emulator.Start()) return 1;
  emulator.Command("holdlist on");
  const std::string host = hawser::host_test::OwnFolder() + "../bin/engine_host";
  for (const char* side : {"sharer", "fetcher"}) {
    std::filesystem::create_directories(dir + "/" + side);
    std::filesystem::copy_file(hawser::host_test::OwnFolder() + "../bin/libHawser.so",
                               dir + "/" + side + "/libHawser.so");
  }
  std::filesystem::rename(dir + "/served.dat", dir + "/sharer/served.dat");
  const std::string sharerLog = dir + "/sharer.log", fetcherLog = dir + "/fetcher.log";
  const auto logs = [&] {
    return "fetcher:\n" + ReadWholeFile(fetcherLog) + "\nsharer:\n" + ReadWholeFile(sharerLog);
  };
  morvex::test::ChildProcess sharer, fetcher;
  std::string hash;
  if (!sharer.Start(
          {host, "--upload-limit", kUploadCap, dir + "/sharer", kServer, "share", dir + "/sharer/served.dat"},
          sharerLog) ||
      !morvex::test::PollUntil([&] { return !(hash = After(ReadWholeFile(sharerLog), "seeding ")).empty(); },
                               std::chrono::seconds(120))) {
    std::fprintf(stderr, "the sharing engine did not come up:\n%s\n", logs().c_str());
    return 1;
  }
  if (!fetcher.Start({host, dir + "/fetcher", kServer, "fetch", hash, dir + "/fetcher/served.dat"},
                     fetcherLog) ||
      !morvex::test::PollUntil([&] { return !After(ReadWholeFile(fetcherLog), "task ").empty(); },
                               std::chrono::seconds(120))) {
    std::fprintf(stderr, "the fetching engine did not come up:\n%s\n", logs().c_str());
    return 1;
  }
  // "ID@IP:PORT" of each, the sharer first.
  const std::string engines = emulator.Command("engines");
  const size_t gap = engines.find(' ');
  const std::string sharerAt = engines.substr(0, gap), fetcherAt = engines.substr(gap + 1);
  const std::string sharerId = sharerAt.substr(0, sharerAt.find('@'));
  // The channel shares the listen port's number: the sharer takes TCP there too.
  const std::string listen = sharerAt.substr(sharerAt.find(':') + 1);
  if (gap == std::string::npos ||
      emulator.Command("order " + hash + " " + sharerId + " 0 " + kServer + " " + listen + " " + listen +
                       " " + fetcherAt.substr(fetcherAt.find('@') + 1)) != "ok") {
    std::fprintf(stderr, "the connect order was refused\n");
    return 1;
  }
  const double rate = FetchRate(fetcherLog, content.size(), 60 + 3.0 * double(content.size()) / kCeiling);
  if (rate <= 0 ||
      !morvex::test::PollUntil([&] { return !After(ReadWholeFile(fetcherLog), "kind ").empty(); },
                               std::chrono::seconds(60)) ||
      ReadWholeFile(dir + "/fetcher/served.dat") != content) {
    std::fprintf(stderr, "the fetch failed or differs:\n%s\n", logs().c_str());
    return 1;
  }
  std::printf("%zu MiB seeded engine to engine over TCP: %.0f B/s (pacing ceiling %.0f B/s)\n", mib, rate,
              kCeiling);
  std::printf("libtorrent to libtorrent over TCP, capped at the ceiling: %.0f B/s\n", peer);
  std::printf("serving rate vs the pacing ceiling: %.3f\n", rate / kCeiling);
  std::printf("tcp seeding vs libtorrent capped alike: %.3f\n", rate / peer);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
  hawser::test::TempDir dir;
  return morvex::test::RunInNetNamespace([&] { return Measure(dir.path(), mib == 0 ? 4 : mib); });
}
