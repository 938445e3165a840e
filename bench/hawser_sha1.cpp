// SHA-1 piece hashing against OpenSSL's EVP SHA-1, and the memory a whole-file verification takes.
//   hawser_sha1_bench [folder for the 1 GiB scratch file]
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/sha1.h"
#include "testing/process_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Verifies a sparse 1 GiB file of zeros against a metainfo of its 1 MiB pieces.
bool VerifyLargeFile(const std::string& folder) {
  const uint32_t total = 1u << 30, pl = hawser::PieceLengthFor(total);
  const std::string path = folder + "/hawser-bench-1g.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // Extending the emptied file with ftruncate leaves one hole that reads back as zeros, so the
  // scratch file takes almost no disk space.
  if (fd < 0 || ::ftruncate(fd, total) != 0) {
    std::printf("cannot make %s\n", path.c_str());
    return false;
  }
  ::close(fd);
  // Every piece holds the same zeros, so one digest repeated for each piece makes the whole list:
  // with 1 MiB pieces, 1024 copies or 20,480 bytes.
  std::vector<uint8_t> zeros(pl, 0);
  uint8_t h[20];
  hawser::Sha1(zeros.data(), zeros.size(), h);
  std::string pieces;
  for (uint32_t i = 0; i < total / pl; ++i) pieces.append(reinterpret_cast<char*>(h), 20);
  // Bencoding wants the keys of a dictionary in sorted order and each string prefixed with its
  // byte count; the closing "ee" ends the info dictionary and then the outer one.
  std::string meta = "d4:infod6:lengthi" + std::to_string(total) + "e4:name3:big12:piece lengthi" +
                     std::to_string(pl) + "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee";
  hawser::CMetainfo m("bench.big", "");
  // The peak never falls by itself, so it is taken before parsing and verifying to show how much
  // those two add.
  const long before = morvex::test::PeakResidentKiB();
  bool ok = m.Parse(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()) == 0;
  meta.clear();
  meta.shrink_to_fit();
  const auto t0 = Clock::now();
  // A failed parse skips the verification, and the line below then reports FAILED with a time near
  // zero.
  ok = ok && m.VerifyFile(path, false) == 0;
  const auto t1 = Clock::now();
  ::unlink(path.c_str());
  std::printf("verify 1 GiB (%u-byte pieces): %s in %.2f s, peak resident %.1f MiB (before %.1f MiB)\n", pl,
              ok ? "match" : "FAILED", Seconds(t0, t1), morvex::test::PeakResidentKiB() / 1024.0,
              before / 1024.0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  hawser::Engine().dataFolder = "/nonexistent/";
  // This runs before the 256 MiB buffer below exists; afterwards that buffer would already have
  // raised the peak and hidden what verification takes.
  VerifyLargeFile(argc > 1 ? argv[1] : "/tmp");

  const size_t size = 256u << 20, piece = 1u << 20;
  std::vector<uint8_t> buf(size);
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  // One 20-byte digest per piece: 256 pieces make 5,120 bytes on each side.
  std::vector<uint8_t> ours(size / piece * 20), theirs(size / piece * 20);
  auto run_ours = [&] {
    for (size_t p = 0; p < size / piece; ++p) hawser::Sha1(&buf[p * piece], piece, &ours[p * 20]);
  };
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha1();
  auto run_theirs = [&] {
    for (size_t p = 0; p < size / piece; ++p) {
      unsigned len = 0;
      // Initialising again restarts the one shared context for each piece, so no allocation of a
      // context is timed.
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, &buf[p * piece], piece);
      EVP_DigestFinal_ex(ctx, &theirs[p * 20], &len);
    }
  };
  // Best of five, alternating, so that neither side gets a warmer cache.
  double best_ours = 1e9, best_theirs = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto a = Clock::now();
    run_ours();
    auto b = Clock::now();
    run_theirs();
    auto c = Clock::now();
    best_ours = std::min(best_ours, Seconds(a, b));
    best_theirs = std::min(best_theirs, Seconds(b, c));
  }
  EVP_MD_CTX_free(ctx);
  // The speeds are printed only when all 256 digests agree.
  if (ours != theirs) {
    std::printf("digests differ from OpenSSL\n");
    return 1;
  }
  const double mib = double(size) / (1 << 20);
  std::printf("hawser sha1 (%s): %.0f MiB/s\n",
              hawser::Sha1UsesShaExtensions() ? "SHA instructions" : "portable", mib / best_ours);
  std::printf("openssl EVP sha1: %.0f MiB/s\n", mib / best_theirs);
  // Times are inverted into a speed ratio, so above 1 means hawser is faster: 0.20 s against
  // OpenSSL's 0.25 s gives 1.25.
  std::printf("sha1 vs openssl: %.2f\n", best_theirs / best_ours);
  return 0;
}
