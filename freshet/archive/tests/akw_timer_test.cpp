// Elapsed time of an extraction, on the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "freshet/archive/akw_base.h"
#include "freshet/archive/tests/akw_test_util.h"
#include "testing/virtual_clock.h"

using namespace akw;
using morvex::test::VirtualClockGuard;

namespace {

TEST(Timer, PausesAreLeftOutOfTheElapsedTime) {
  VirtualClockGuard clock;
  TakwTimer t;
  t.Start();
  clock.Advance(1500);
  t.Pause();
  clock.Advance(4000);
  t.Resume();
  clock.Advance(500);
  t.Stop();
  EXPECT_FLOAT_EQ(t.Elapsed(), 2.0f);

  // A second pause before the resume replaces the first pause moment.
  t.Start();
  clock.Advance(100);
  t.Pause();
  clock.Advance(100);
  t.Pause();
  clock.Advance(300);
  t.Resume();
  t.Stop();
  EXPECT_FLOAT_EQ(t.Elapsed(), 0.2f);

  // Stopping or pausing a timer that does not run changes nothing.
  TakwTimer idle;
  idle.Pause();
  idle.Resume();
  idle.Stop();
  EXPECT_FLOAT_EQ(idle.Elapsed(), 0.0f);
}

// A tick count of 0 is a valid start.
TEST(Timer, RunsFromTickZero) {
  VirtualClockGuard clock(0);
  TakwTimer t;
  t.Start();
  EXPECT_TRUE(t.Running());
  clock.Advance(750);
  t.Stop();
  EXPECT_FLOAT_EQ(t.Elapsed(), 0.75f);
}

struct Slow : TUnBase {
  VirtualClockGuard* clock = nullptr;
  void ExtractIt() override {
    clock->Advance(2000);
    ReportError("a", "", "v", errOpenFile);  // the handler's time is not counted
    clock->Advance(500);
  }
};

TEST(Timer, ExtractReportsElapsedTimeWithoutErrorHandling) {
  VirtualClockGuard clock;
  akwtest::TempDir tmp;
  std::filesystem::copy_file(akwtest::Fixture("plain.zip"), tmp / "p.zip");
  Slow c;
  c.clock = &clock;
  c.SetArchiveFile(akwtest::Text(tmp / "p.zip"));
  c.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int) {
    clock.Advance(60000);
  };
  float elapsed = -1;
  c.OnElapsedTime = [&](TZipCommon*, float s) { elapsed = s; };
  c.Extract();
  EXPECT_FLOAT_EQ(elapsed, 2.5f);
}

}  // namespace
