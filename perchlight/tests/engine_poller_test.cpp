/*
 * Drives the poller tick by tick against the recording engine and counts what its three callbacks
 * receive. The engine's online word is changed between ticks to start and end online periods; 0
 * means online.
 */
#include "perchlight/engine_poller.h"

#include <gtest/gtest.h>

#include "perchlight/tests/recording_engine.h"

namespace perchlight {
namespace {

using test::RecordingEngine;

struct PollerFixture : ::testing::Test {
  void SetUp() override {
    RecordingEngine::Instance().Reset();
    engine.Set(test::RecordingSendCommand2, nullptr);
  }
  // The callbacks capture the fixture, so a poller must not outlive it; here it is a local of the
  // test body.
  EnginePoller Make() {
    return EnginePoller(engine, {[this] { ++speedApplied; }, [this](bool online) { icons.push_back(online); },
                                 [this] {
                                   ++reshares;
                                   return 0;
                                 }});
  }
  EngineLink engine;
  int speedApplied = 0, reshares = 0;
  std::vector<bool> icons;
};

TEST_F(PollerFixture, OfflineEverySecondTickOnlineEveryFifthOneReshareEachOnlinePeriod) {
  auto& e = RecordingEngine::Instance();
  EnginePoller p = Make();
  e.onlineWord = 1;                      // logged out
  for (int i = 0; i < 6; ++i) p.Tick();  // ticks 0..5: queries at 0, 2, 4
  EXPECT_EQ(e.CountOf(1, 1), 3u);
  EXPECT_EQ(speedApplied, 1);
  EXPECT_FALSE(p.Online());
  e.onlineWord = 0;
  p.Tick();  // tick 6: queried (offline rule), now online
  EXPECT_TRUE(p.Online());
  EXPECT_EQ(reshares, 1);
  for (int i = 0; i < 8; ++i) p.Tick();  // ticks 7..14: only 10 is a multiple of 5
  // The three from before plus those at ticks 6 and 10.
  EXPECT_EQ(e.CountOf(1, 1), 5u);
  EXPECT_EQ(reshares, 1);  // once per online period
  e.onlineWord = 1;
  p.Tick();  // 15: offline again
  EXPECT_FALSE(p.Online());
  e.onlineWord = 0;
  p.Tick();  // 16: online, a new period
  EXPECT_EQ(reshares, 2);
  // One entry for each query, changed or not: ticks 0, 2, 4, 6, 10, 15 and 16.
  EXPECT_EQ(icons, (std::vector<bool>{false, false, false, true, true, false, true}));
  for (const auto& c : e.Sent()) EXPECT_EQ(c.record.size(), 16u);
}

TEST_F(PollerFixture, NoEngineOrAnUnexpectedResultIsOffline) {
  EngineLink none;
  EXPECT_FALSE(QueryOnline(none));
  // onlineWord is left alone; a call result other than the expected 1 is enough to count as
  // offline.
  RecordingEngine::Instance().onlineResult = 0;
  EXPECT_FALSE(QueryOnline(engine));
  RecordingEngine::Instance().onlineResult = 1;
  EXPECT_TRUE(QueryOnline(engine));
}

}  // namespace
}  // namespace perchlight
