#include "hawser/engine_random.h"

#include <x86intrin.h>

#include <atomic>
#include <mutex>
#include <random>

namespace hawser {

namespace {

std::atomic<RandomDraw15> g_draw{nullptr};

// One generator for the process, seeded from the cycle counter at its first use.
uint32_t OwnDraw() {
  static std::mutex lock;
  static std::minstd_rand gen{static_cast<std::minstd_rand::result_type>(__rdtsc())};
  std::lock_guard<std::mutex> g(lock);
  return static_cast<uint32_t>(gen() >> 8) & 0x7FFF;
}

uint32_t Draw() {
  RandomDraw15 d = g_draw.load();
  return (d ? d() : OwnDraw()) & 0x7FFF;
}

}  // namespace

uint32_t EngineRandom32() {
  const uint32_t first = Draw();
  return first * 65536 + Draw();
}

uint16_t EngineRandomPort() { return static_cast<uint16_t>(0x4000 | (EngineRandom32() & 0x3FFF)); }

void SetEngineRandomDraw(RandomDraw15 draw) { g_draw.store(draw); }

}  // namespace hawser
