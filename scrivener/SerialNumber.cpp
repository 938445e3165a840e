#include "scrivener/SerialNumber.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>

#include "scrivener/TraceManager.h"

namespace {

std::mutex g_serialLock;
uint32_t g_serial = 0;  // unsigned, so that running past 2^31 wraps instead of overflowing
std::minstd_rand g_random;
bool g_seeded = false;

}  // namespace

int GetSerialNumber() {
  std::lock_guard<std::mutex> lock(g_serialLock);
  if (g_serial == 0) {
    // Seeded once: reseeding from the clock on every call would hand two processes started in
    // the same second the same numbers.
    if (!g_seeded) {
      uint32_t seed = static_cast<uint32_t>(time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 16);
      try {
        std::random_device device;
        seed ^= device();
      } catch (...) {
        // No entropy source: the clock and the process id still tell processes apart.
      }
      g_random.seed(seed);
      g_seeded = true;
    }
    g_serial = static_cast<uint32_t>(g_random() % 100);
  }
  ++g_serial;
  return static_cast<int>(g_serial);
}

void SetSerialCounter(uint32_t value) {
  std::lock_guard<std::mutex> lock(g_serialLock);
  g_serial = value;
}
