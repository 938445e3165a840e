/*
 * Checks the rate meter and the pacing of uploads and download requests under a clock that the
 * tests move by hand. In the pacing tests a request is queued, then a pacing step weighs the meter
 * against the limit, sets the interval and lets at most one request go; the outcome shows in the
 * task's records or the connection's queued bytes. Meters, limits and intervals are shared by all
 * dispatchers, so the fixture resets the meters and pacing around each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/rate_meter.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using test::LoopbackPeer;
using test::LoopbackServer;
using test::RecordingTask;

class MeterTest : public morvex::test::VirtualClockTest {};

// Over the 500 ms that passed, 999 bytes would read as 1998 per second; a young meter is measured
// over about a second instead, so a first burst does not look twice as fast.
TEST_F(MeterTest, BytesOfTheFirstHalfSecondCountOverASecond) {
  CRateMeter m;
  m.Add(999);
  clock_.Advance(500);
  EXPECT_EQ(m.CurrentRate(), 1000);
  EXPECT_EQ(m.WindowSum(), 999u);
}

TEST_F(MeterTest, OnlyTheLastSixSecondsCount) {
  CRateMeter m;
  m.Add(6000);
  clock_.Advance(2000);
  EXPECT_EQ(m.CurrentRate(), 3000);
  // A fresh figure would be 6000 * 1000 / 2500 = 2400, so 3000 shows the reuse.
  clock_.Advance(500);
  EXPECT_EQ(m.CurrentRate(), 3000);  // reused within a second
  clock_.Advance(4500);              // 7 s of silence
  EXPECT_EQ(m.CurrentRate(), 0);
  EXPECT_EQ(m.AverageRate(), 6000 * 1000 / 7000);
}

TEST_F(MeterTest, FiveMegabytesInOneWindowDoNotOverflow) {
  // 5 MB in one window: the sum times 1000 passes 32 bits.
  CRateMeter m;
  m.Add(2500000);
  m.Add(2500000);
  clock_.Advance(1500);
  // 5000000000 / 1500 = 3333333; a product cut to 32 bits would give 470021.
  EXPECT_EQ(m.CurrentRate(), int32_t(uint64_t(5000000) * 1000 / 1500));
}

TEST_F(MeterTest, AdditionsFromSeveralThreadsAllReachTheWindow) {
  CRateMeter m;
  constexpr int kThreads = 4, kAdds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) m.Add(3);
    });
  for (auto& t : threads) t.join();
  clock_.Advance(2000);
  m.CurrentRate();
  EXPECT_EQ(m.Total(), uint64_t(3) * kThreads * kAdds);
  EXPECT_EQ(m.WindowSum(), m.Total());
}

// The clock starts 300 ms before a 32-bit millisecond count wraps, so the two additions fall on
// either side of the wrap. The span must still come out as 600 + 1400 = 2000 ms, giving 1000 bytes
// per second.
TEST(MeterWrapTest, BucketsAcrossTheTickWrapStillCount) {
  morvex::test::VirtualClockGuard clock((uint64_t(1) << 32) - 300);
  CRateMeter m;
  m.Add(1000);
  clock.Advance(600);  // the tick count wrapped
  m.Add(1000);
  clock.Advance(1400);
  EXPECT_EQ(m.CurrentRate(), 2000 * 1000 / 2000);
}

// A dispatcher that is not started, with one active peer connection to a loopback server.
class PacingTest : public morvex::test::VirtualClockTest {
 protected:
  void SetUp() override {
    Pacing().Reset();
    EngineUploadMeter().Reset();
    EngineDownloadMeter().Reset();
    Engine().uploadLimit = 40960;
    Engine().downloadLimit = 0;
  }
  void TearDown() override {
    Engine().downloadLimit = 0;
    Pacing().Reset();
    EngineUploadMeter().Reset();
    EngineDownloadMeter().Reset();
  }
  // No loop runs, so the connection is activated by hand before anything is queued on it. The
  // checks are EXPECT because ASSERT needs a function that returns void.
  std::shared_ptr<CSocketBase> Place(CSharedEventDispatcher& d) {
    auto c = std::make_shared<CPeerConnection>(LoopbackPeer(server_.Port()), &task_);
    EXPECT_EQ(d.AddSocket(c), 0);
    EXPECT_EQ(c->Connect(), 0);
    d.Activate();
    return c;
  }
  // Builds a request message: big-endian length 13, id 6, a zero piece index, then the offset in
  // big-endian order, so 16384 puts 0x40 in r[11]. Only the offset tells one block from another.
  static void Request(uint8_t* r, uint32_t offset) {
    std::memset(r, 0, kPacedRequestSize);
    r[3] = 13;
    r[4] = 6;
    r[9] = uint8_t(offset >> 24);
    r[10] = uint8_t(offset >> 16);
    r[11] = uint8_t(offset >> 8);
    r[12] = uint8_t(offset);
  }

  RecordingTask task_;
  LoopbackServer server_;
};

// While the meter is over 40960 each pass lengthens the interval, to 600 and then to the ceiling
// of 1000 ms, and releases nothing. With the meter emptied, each release takes 50 off: 950, then
// 900.
TEST_F(PacingTest, UploadIntervalClimbsWhileOverTheCapAndFallsPerRelease) {
  auto d = std::make_shared<CSharedEventDispatcher>();
  auto c = Place(*d);
  uint8_t r[kPacedRequestSize];
  for (uint32_t i = 0; i < 3; ++i) {
    Request(r, i * 16384);
    ASSERT_TRUE(c->Dispatcher()->QueueUpload(c, r));
  }
  std::vector<int32_t> seen;
  for (int pass = 0; pass < 4; ++pass) {
    EngineUploadMeter().Add(50000);  // about 50000 bytes per second all along
    d->UploadPacingStep();
    seen.push_back(Pacing().uploadInterval.load());
    clock_.Advance(1000);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{600, 1000, 1000, 1000}));
  EXPECT_EQ(task_.Count("paced"), 0u);
  EngineUploadMeter().Reset();
  // Due at once, since 1000 ms have passed since the last pass.
  d->UploadPacingStep();
  EXPECT_EQ(Pacing().uploadInterval.load(), 950);
  d->UploadPacingStep();  // not due yet
  clock_.Advance(950);
  d->UploadPacingStep();
  EXPECT_EQ(Pacing().uploadInterval.load(), 900);
  EXPECT_EQ(task_.Count("paced"), 2u);
  EXPECT_EQ(d->QueuedUploads(), 1u);
  d->Stop();
}

TEST_F(PacingTest, WithoutADownloadLimitRequestsGoOutOnePerPass) {
  auto d = std::make_shared<CSharedEventDispatcher>();
  auto c = Place(*d);
  uint8_t r[kPacedRequestSize];
  for (uint32_t i = 0; i < 3; ++i) {
    Request(r, i);
    c->QueueDownloadRequest(r);
  }
  d->DownloadPacingStep();
  EXPECT_EQ(Pacing().downloadInterval.load(), 0);
  EXPECT_EQ(c->QueuedBytes(), kPacedRequestSize);
  // The clock stands still here: with an interval of 0 the next request is due at once, yet each
  // step sends just one.
  d->DownloadPacingStep();
  d->DownloadPacingStep();
  EXPECT_EQ(c->QueuedBytes(), 3 * kPacedRequestSize);

  // Over a limit the interval climbs by 400 up to a second.
  Engine().downloadLimit = 1000;
  // One addition lasts for all four passes: at the last, 3 s later, 5000 bytes still read as about
  // 1666 per second, over the limit of 1000.
  EngineDownloadMeter().Add(5000);
  c->QueueDownloadRequest(r);
  std::vector<int32_t> seen;
  for (int pass = 0; pass < 4; ++pass) {
    d->DownloadPacingStep();
    seen.push_back(Pacing().downloadInterval.load());
    clock_.Advance(1000);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{400, 800, 1000, 1000}));
  EXPECT_EQ(c->QueuedBytes(), 3 * kPacedRequestSize);
  d->Stop();
}

// The interval is common to all dispatchers: a release by one makes the other wait 100 ms too.
// Separate intervals would let the total upload rate grow with the number of dispatchers.
TEST_F(PacingTest, OneReleasePerIntervalAcrossDispatchers) {
  auto a = std::make_shared<CSharedEventDispatcher>();
  auto b = std::make_shared<CSharedEventDispatcher>();
  auto ca = Place(*a);
  auto cb = Place(*b);
  uint8_t r[kPacedRequestSize];
  Request(r, 0);
  ASSERT_TRUE(a->QueueUpload(ca, r));
  ASSERT_TRUE(b->QueueUpload(cb, r));
  a->UploadPacingStep();
  b->UploadPacingStep();
  EXPECT_EQ(task_.Count("paced"), 1u);
  clock_.Advance(100);
  b->UploadPacingStep();
  EXPECT_EQ(task_.Count("paced"), 2u);
  a->Stop();
  b->Stop();
}

// An idle loop waits 55 ms for events; with a paced request queued it wakes when the release is
// due, else each release slips by up to a whole wait (130 ms a block instead of 100).
TEST_F(PacingTest, TheLoopWaitsNoLongerThanUntilTheNextRelease) {
  auto d = std::make_shared<CSharedEventDispatcher>();
  auto c = Place(*d);
  EXPECT_EQ(d->WaitMs(), CSocketDispatcher::kWaitMs) << "nothing queued";
  uint8_t r[kPacedRequestSize];
  for (uint32_t i = 0; i < 2; ++i) {
    Request(r, i * 16384);
    ASSERT_TRUE(d->QueueUpload(c, r));
  }
  clock_.Advance(1000);
  EXPECT_EQ(d->WaitMs(), 0u) << "due now";
  d->UploadPacingStep();
  ASSERT_EQ(task_.Count("paced"), 1u);
  EXPECT_EQ(d->WaitMs(), CSocketDispatcher::kWaitMs) << "100 ms to go: a whole wait fits";
  clock_.Advance(70);
  EXPECT_EQ(d->WaitMs(), 30u);
  clock_.Advance(30);
  EXPECT_EQ(d->WaitMs(), 0u);
  d->UploadPacingStep();
  EXPECT_EQ(task_.Count("paced"), 2u);
  EXPECT_EQ(d->WaitMs(), CSocketDispatcher::kWaitMs) << "the queue is empty";

  // A download request held back over the limit counts the same way: 500 ms to its next try.
  Engine().downloadLimit = 1000;
  EngineDownloadMeter().Add(5000);
  c->QueueDownloadRequest(r);
  d->DownloadPacingStep();
  // The step of 400 starts from the 100 that Reset leaves, as no unlimited pass has set the
  // interval to 0.
  ASSERT_EQ(Pacing().downloadInterval.load(), 500);
  EXPECT_EQ(d->WaitMs(), CSocketDispatcher::kWaitMs);
  clock_.Advance(480);
  EXPECT_EQ(d->WaitMs(), 20u);
  d->Stop();
}

TEST_F(PacingTest, QueuesAreBoundedAndGoWithTheirConnection) {
  auto d = std::make_shared<CSharedEventDispatcher>();
  auto c = Place(*d);
  uint8_t r[kPacedRequestSize];
  Request(r, 0);
  ASSERT_TRUE(d->QueueUpload(c, r));
  EXPECT_FALSE(d->QueueUpload(c, r)) << "the same block twice";
  // With the first block these make 70 distinct ones: 64 stay and 6 are dropped. The refused
  // duplicate is not counted among the dropped.
  for (uint32_t i = 1; i < 70; ++i) {
    Request(r, i * 16384);
    d->QueueUpload(c, r);
  }
  EXPECT_EQ(d->QueuedUploads(), CSocketDispatcher::kMaxQueuedUploads);
  EXPECT_EQ(d->DroppedUploads(), 6u);
  c->QueueDownloadRequest(r);
  c->Close();
  d->Reap();
  d->Housekeeping();
  EXPECT_EQ(d->QueuedUploads(), 0u);
  EXPECT_EQ(d->QueuedDownloads(), 0u);
  // A first release after Reset needs no wait, so a request left behind by the closed connection
  // would go out here.
  d->UploadPacingStep();
  EXPECT_EQ(task_.Count("paced"), 0u);
  d->Stop();
}

}  // namespace
}  // namespace hawser
