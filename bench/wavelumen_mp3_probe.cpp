// The MP3 probe over an hour of constant-bit-rate audio without a Xing frame, where it walks every
// frame header, against ffprobe counting the file's packets. Both read the whole file from the
// page cache; ffprobe's time includes its start, as a player asking it would pay that too.
#include <cmath>
#include <cstdio>
#include <string>

#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/median_seconds.h"
#include "testing/source_tree.h"
#include "wavelumen/media_probes.h"

int main() {
  const std::string hour =
      (morvex::test::ScriptFixtures(morvex::test::SourcePath("bench/make_long_mp3.sh")) / "hour.mp3")
          .string();
  constexpr int kRounds = 5;

  uint64_t seconds = 0;
  const double probe = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        wavelumen::CMp3Probe p;
        if (p.Probe(hour) != 1) return uint64_t(0);
        return p.duration;
      },
      seconds);
  seconds /= kRounds;

  uint64_t packets = 0;
  const double ffprobe = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        const auto r = morvex::test::RunCommand({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                                 "stream=nb_read_packets", "-of", "csv=p=0", hour});
        return uint64_t(std::strtoull(r.output.c_str(), nullptr, 10));
      },
      packets);
  packets /= kRounds;

  const auto oracle = morvex::test::RunCommand(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", hour});
  const double duration = std::strtod(oracle.output.c_str(), nullptr);
  std::printf("probe: %llu s in %.3f s; ffprobe: %llu packets, %.1f s, in %.3f s\n",
              static_cast<unsigned long long>(seconds), probe, static_cast<unsigned long long>(packets),
              duration, ffprobe);
  if (std::fabs(double(seconds) - duration) > 1.0) {
    std::printf("the probe's duration is off by more than a second\n");
    return 1;
  }
  // ffprobe's time over the probe's: above 1 the probe is the faster.
  std::printf("mp3 probe vs ffprobe -count_packets: %.2f\n", ffprobe / probe);
  return 0;
}
