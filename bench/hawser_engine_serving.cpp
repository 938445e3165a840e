// One engine seeding to another over TCP: the first engine, finished and with its upload cap
// raised above the pacing, serves the content to a second engine of its own client that fetches
// it by info-hash. Its pacing releases one 16 KiB block per upload interval of 100 ms
// engine-wide, a ceiling of 163,840 B/s. The peer, in the same run: two libtorrent sessions over
// TCP, the seed's upload capped at that ceiling. The last line is the second engine's rate over
// libtorrent's. Both engines run in the demo host, everything in a network namespace of this
// benchmark's own (needs root).
//
//   hawser_engine_serving_bench [MiB, default 4]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "hawser/tests/files_fixture.h"
#include "hawser/tests/interop/engine_pair.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace {

constexpr uint32_t kPieceLength = 256 * 1024;
constexpr double kCeiling = 16384.0 * 10;  // one block per 100 ms

struct Sample {
  double seconds = -1;
  double bytes = 0;
};

// The second engine's status lines: the first with bytes in, and the one saying "finished".
bool ReadTransfer(const std::string& log, Sample* firstBytes, Sample* finished) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    double t = 0;
    char kind[16] = {};
    unsigned long got = 0, total = 0;
    if (std::sscanf(line.c_str(), "%lf s %15s %lu of %lu bytes", &t, kind, &got, &total) != 4) continue;
    if (got > 0 && firstBytes->seconds < 0) *firstBytes = {t, double(got)};
    if (std::string(kind) == "finished") {
      *finished = {t, double(got)};
      return firstBytes->seconds >= 0 && t > firstBytes->seconds;
    }
  }
  return false;
}

// libtorrent seeding the same file to libtorrent over TCP, capped at the ceiling: B/s, or -1.
double LibtorrentRate(const std::string& dir, size_t bytes) {
  const auto run = morvex::test::RunCommand({"/usr/bin/python3",
                                             morvex::test::SourcePath("bench/lt_pair.py").string(),
                                             dir + "/served.dat", dir + "/lt", "127.0.0.97", "127.0.0.98",
                                             std::to_string(static_cast<long>(kCeiling)), "tcp"});
  double seconds = -1;
  if (run.exitCode != 0 || std::sscanf(run.output.c_str(), "seconds %lf", &seconds) != 1 || seconds <= 0) {
    std::fprintf(stderr, "the libtorrent transfer failed: %s\n", run.output.c_str());
    return -1;
  }
  return double(bytes) / seconds;
}

int Measure(const std::string& dir, size_t mib) {
  std::string content(mib << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : content) c = static_cast<char>(gen());
  morvex::test::WriteWholeFile(dir + "/served.dat", content);
  const double peer = LibtorrentRate(dir, content.size());
  if (peer <= 0) return 1;
  hawser::test::EnginePair engines(dir);
  std::string why;
  if (!engines.StartFirst(dir + "/served.dat", kPieceLength, {"--upload-limit", "100000000"}, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (engines.SendSecond("/served.dat", {"--poll-ms", "20"}, dir + "/got2/served.dat", &why).empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const auto limit = std::chrono::seconds(60 + static_cast<int>(3.0 * double(content.size()) / kCeiling));
  Sample first, last;
  if (!morvex::test::PollUntil([&] { return engines.Second().Finished(); }, limit) ||
      !ReadTransfer(engines.Second().Output(), &first, &last)) {
    std::fprintf(stderr, "the second engine did not finish:\n%s\nfirst engine:\n%s\n",
                 engines.Second().Output().c_str(), engines.First().Output().c_str());
    return 1;
  }
  if (morvex::test::ReadWholeFile(dir + "/got2/served.dat") != content) {
    std::fprintf(stderr, "the second engine's file differs from the content\n");
    return 1;
  }
  const double rate = (last.bytes - first.bytes) / (last.seconds - first.seconds);
  std::printf("%zu MiB served engine to engine: %.0f B/s over %.1f s (pacing ceiling %.0f B/s)\n", mib, rate,
              last.seconds - first.seconds, kCeiling);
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
