// The engine's random numbers from a generator of 15-bit draws.
#include "hawser/engine_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace hawser {
namespace {

std::vector<uint32_t> g_draws;
size_t g_next = 0;
uint32_t ScriptedDraw() { return g_draws[g_next++ % g_draws.size()]; }

TEST(EngineRandom, TwoFifteenBitDrawsMakeTheWordAndThePort) {
  struct Case {
    uint32_t first, second;
    uint32_t word;
    uint16_t port;
  } cases[] = {
      {0, 0, 0x00000000, 0x4000},
      {0x7FFF, 0x7FFF, 0x7FFF7FFF, 0x7FFF},
      {0x1234, 0x4321, 0x12344321, 0x4321},
      {0x0001, 0x3FFF, 0x00013FFF, 0x7FFF},
      // Only 15 bits of a draw count, whatever the generator hands over.
      {0xFFFF, 0x18000, 0x7FFF0000, 0x4000},
  };
  SetEngineRandomDraw(ScriptedDraw);
  for (const Case& c : cases) {
    g_draws = {c.first, c.second};
    g_next = 0;
    EXPECT_EQ(EngineRandom32(), c.word) << c.first << " " << c.second;
    g_next = 0;
    EXPECT_EQ(EngineRandomPort(), c.port) << c.first << " " << c.second;
  }
  SetEngineRandomDraw(nullptr);
  // The engine's own generator: ports stay in 16384..32767 and do not repeat one value.
  uint16_t low = 0xFFFF, high = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint16_t p = EngineRandomPort();
    low = std::min(low, p);
    high = std::max(high, p);
  }
  EXPECT_GE(low, 16384);
  EXPECT_LE(high, 32767);
  EXPECT_LT(low, high);
}

}  // namespace
}  // namespace hawser
