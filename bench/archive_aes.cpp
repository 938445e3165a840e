// WinZip AES-256 deciphering with authentication of a stored 512 MiB entry, against
// `7zz t -mmt=1` on the same archive in the same run. 7-Zip runs as a process: its start (and
// key derivation) is measured on a one-byte entry and shown beside its time on the big one.
// Last line: our speed relative to 7-Zip's with that start taken off 7-Zip's time, then the
// ratio of the plain times.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "freshet/archive/akw_aes.h"
#include "freshet/archive/akw_stream.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/temp_folder.h"

using namespace akw;
namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<bool()>& f, int runs, bool& ok) {
  double best = 1e9;
  ok = true;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ok = f() && ok;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Data offset, packed size and strength of the first entry, from the central directory.
bool FirstEntry(TArcStream& s, int64_t& dataPos, uint64_t& packed, int& strength) {
  uint8_t end[22];
  if (s.ReadAt(s.Size() - 22, end, 22) != 22 || GetLE32(end) != 0x06054b50) return false;
  uint8_t ch[46];
  if (s.ReadAt(GetLE32(end + 16), ch, 46) != 46 || GetLE32(ch) != 0x02014b50) return false;
  packed = GetLE32(ch + 20);
  std::vector<uint8_t> extra(GetLE16(ch + 30));
  s.ReadAt(GetLE32(end + 16) + 46 + GetLE16(ch + 28), extra.data(), int64_t(extra.size()));
  strength = 0;
  for (size_t x = 0; x + 4 <= extra.size();) {
    const uint16_t tag = GetLE16(&extra[x]), sz = GetLE16(&extra[x + 2]);
    TAesExtraField f;
    if (tag == kAesExtraTag && x + 4 + sz <= extra.size() && ParseAesExtraField(&extra[x + 4], sz, f))
      strength = f.Strength;
    x += 4 + size_t(sz);
  }
  uint8_t lh[30];
  const int64_t lho = GetLE32(ch + 42);
  if (s.ReadAt(lho, lh, 30) != 30) return false;
  dataPos = lho + 30 + GetLE16(lh + 26) + GetLE16(lh + 28);
  return strength != 0;
}

bool Ours(const std::string& zip) {
  auto s = TFileStream::Open(zip);
  int64_t dataPos;
  uint64_t packed;
  int strength;
  if (!s || !FirstEntry(*s, dataPos, packed, strength)) return false;
  s->Seek(dataPos);
  TakwAES aes(s.get());
  int64_t counter;
  if (!aes.CheckPassword("Secret", 6, strength, counter)) return false;
  uint64_t left = packed - uint64_t(counter);
  std::vector<uint8_t> buf(32768);
  while (left) {
    const int64_t n = s->ReadFull(buf.data(), int64_t(std::min<uint64_t>(left, buf.size())));
    if (n <= 0) return false;
    aes.DecipherBlock(buf.data(), size_t(n));
    left -= uint64_t(n);
  }
  return aes.CheckAuthenticationCode();
}

constexpr int kMiB = 512;
// Enough that three runs on a busy machine agree within a few percent.
constexpr int kRounds = 15;

bool SevenZip(const std::string& zip) {
  return morvex::test::RunCommand({"7zz", "t", "-mmt=1", "-pSecret", "-bso0", "-bsp0", zip}).exitCode == 0;
}

}  // namespace

int main() {
  const morvex::test::TempFolder folder("akw-bench");
  const fs::path& dir = folder.Root();
  const std::string data = (dir / "big.bin").string(), zip = (dir / "big.zip").string();
  {
    std::vector<uint8_t> block(1 << 20);
    std::mt19937_64 rng(1);
    std::ofstream f(data, std::ios::binary);
    for (int i = 0; i < kMiB; ++i) {
      for (size_t k = 0; k < block.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(&block[k], &v, 8);
      }
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
  }
  {
    std::ofstream tiny(dir / "tiny.bin", std::ios::binary);
    tiny.put('x');
  }
  if (morvex::test::RunShell("cd '" + dir.string() +
                             "' && 7zz a -bso0 -bsp0 -tzip -mx=0 -mem=AES256 -pSecret big.zip big.bin && "
                             "7zz a -bso0 -bsp0 -tzip -mx=0 -mem=AES256 -pSecret tiny.zip tiny.bin")
          .exitCode != 0) {
    std::fprintf(stderr, "7zz could not make the archive\n");
    return 1;
  }
  bool okOurs = true, ok7z = true, okStart = true;
  Ours(zip);  // warm the page cache
  // Rounds of the three side by side, so that each ratio compares runs that met the same load on
  // the machine; the result is the median of the rounds' ratios.
  std::vector<double> ours, sevenZip, starts, ratios, plainRatios;
  for (int round = 0; round < kRounds; ++round) {
    bool ok = false;
    // Each goes first in every other round, so that neither always meets the caches the other left.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        ours.push_back(Seconds([&] { return Ours(zip); }, 1, ok));
        okOurs = okOurs && ok;
      } else {
        sevenZip.push_back(Seconds([&] { return SevenZip(zip); }, 1, ok));
        ok7z = ok7z && ok;
      }
    }
    starts.push_back(Seconds([&] { return SevenZip((dir / "tiny.zip").string()); }, 1, ok));
    okStart = okStart && ok;
    ratios.push_back((sevenZip.back() - starts.back()) / ours.back());
    plainRatios.push_back(sevenZip.back() / ours.back());
  }
  const double tOurs = morvex::test::Median(ours), t7z = morvex::test::Median(sevenZip),
               tStart = morvex::test::Median(starts);
  std::printf("CPU AES instructions: %s, SHA instructions: %s, 256-bit AES rounds: %s\n",
              CpuHasAesNi() ? "yes" : "no", CpuHasShaNi() ? "yes" : "no", CpuHasWideAes() ? "yes" : "no");
  std::printf("arkwend, median: %.3f s (%.0f MiB/s)%s\n", tOurs, kMiB / tOurs,
              okOurs ? "" : "  AUTHENTICATION FAILED");
  std::printf("7zz t -mmt=1, median: %.3f s (%.0f MiB/s)%s\n", t7z, kMiB / t7z, ok7z ? "" : "  FAILED");
  std::printf("7zz start and key derivation (one-byte entry): %.4f s, %.1f%% of its time above\n", tStart,
              100 * tStart / t7z);
  if (CpuHasWideAes()) {
    AkwUseWideAes(false);
    bool okNarrow;
    const double tNarrow = Seconds([&] { return Ours(zip); }, 3, okNarrow);
    AkwUseWideAes(true);
    std::printf("arkwend with 128-bit AES rounds, best of 3: %.3f s (%.0f MiB/s)\n", tNarrow, kMiB / tNarrow);
  }
  AkwUseCpuExtensions(false);
  bool okPortable;
  const double tPortable = Seconds([&] { return Ours(zip); }, 1, okPortable);
  AkwUseCpuExtensions(true);
  std::printf("arkwend portable: %.3f s (%.0f MiB/s)\n", tPortable, kMiB / tPortable);
  std::printf(
      "aes256 decipher+auth vs 7zz t -mmt=1: %.2f (its start taken off; %.2f with it; median of %d rounds)\n",
      morvex::test::Median(ratios), morvex::test::Median(plainRatios), kRounds);
  return okOurs && ok7z ? 0 : 1;
}
