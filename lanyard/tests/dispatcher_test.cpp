/*
 * Exercises the process-wide CFrameDispatcher: who receives a frame, on which thread, and what
 * stopping or changing the table does meanwhile. Frames go in through Post, which queues them for
 * the dispatcher's thread, or through Deliver and DispatchOne, which run the handlers on the
 * calling thread so that results can be checked at once. Agent records what arrives and lets a
 * test wait for a number of frames. The dispatcher and the request manager outlive each test, so
 * the fixture stops the dispatcher and takes its window and agents out again.
 */
#include "lanyard/Dispatcher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lanyard/tests/layer_fakes.h"
#include "platform/thread.h"
#include "testing/emulator_client.h"
#include "testing/gui_thread.h"

namespace {

using namespace lanyard_test;

// Only guards against a hang; never part of what is checked.
constexpr plat::DWORD kSafetyMs = 20000;

// Recording agent. Frames may arrive on the dispatcher's or a window's thread while the test
// reads, so the list is guarded by m_ and handed out as copies.
class Agent : public CDispatchAgent {
 public:
  struct Seen {
    uint16_t code;
    uint32_t serial;
    uint32_t length;
    plat::DWORD thread;
  };
  // The frame is recorded and the waiter woken before onInput runs, so WaitFor can return while
  // the callback is still busy. m_ is released first, which lets a callback block or call back
  // into the dispatcher while the test reads the list.
  int handle_input(const char* bytes, uint32_t length, void* context) override {
    CCommFrame frame(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes)), false);
    {
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back({frame.GetCmdCode(), frame.GetFrameSerial(), length, plat::GetCurrentThreadId()});
      contexts_ += context != nullptr;
      if (seen_.size() >= want_) plat::SetEvent(enough_);
    }
    if (onInput) onInput(frame);
    return 0;
  }
  // Waits until `n` frames were seen in all.
  bool WaitFor(size_t n) {
    {
      // Checking the count and resetting the event under the lock that handle_input records under
      // loses no wake-up: a frame comes either before the check and is counted, or after the reset
      // and sets the event again. The count is cumulative, so after 20 frames WaitFor(21) waits
      // for one more.
      std::lock_guard<std::mutex> g(m_);
      want_ = n;
      if (seen_.size() >= n) return true;
      plat::ResetEvent(enough_);
    }
    return plat::WaitForSingleObject(enough_, kSafetyMs) == plat::WAIT_OBJECT_0;
  }
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  std::vector<uint16_t> Codes() {
    std::vector<uint16_t> c;
    for (auto& s : Seen_()) c.push_back(s.code);
    return c;
  }
  // Calls that came with a non-null context.
  int contexts_ = 0;
  std::function<void(const CCommFrame&)> onInput;

 private:
  std::mutex m_;
  std::vector<Seen> seen_;
  // Until the first WaitFor no count reaches this, so the event stays unset.
  size_t want_ = SIZE_MAX;
  plat::HANDLE enough_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
};

// A frame's bytes as zlib packs them into COMPRESS_DATA (empty when that fails); `frameLen`
// gets the frame's own length.
std::vector<unsigned char> Packed(CCommFrame& frame, uint32_t& frameLen) {
  const unsigned char* bytes = frame.GetFrameBuffer(frameLen);
  std::vector<unsigned char> packed(compressBound(frameLen));
  // In and out: the room available going in, the bytes written coming back. compressBound gives
  // the worst case, so the buffer is large enough for any frame.
  uLongf packedLen = packed.size();
  if (compress(packed.data(), &packedLen, bytes, frameLen) != Z_OK) return {};
  packed.resize(packedLen);
  return packed;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Stop comes first, so that no frame is on its way to an agent when the agents are unregistered.
  // They are members and die right after this body, while the dispatcher would keep pointers to
  // them.
  ~DispatcherTest() override {
    d.Stop();
    d.RegisterWindow(plat::HWND());
    for (Agent* a : {&a1, &a2, &a3}) d.Unregister(a);
  }
  // The status attribute brings the frame to 20 bytes, the length the arrival-order test expects.
  static CCommFrame* Frame(uint16_t code, uint32_t serial) {
    auto* f = new CCommFrame(code, serial);
    f->AddU32Attribute(COMM_CONST::RET_STATUS, 0);
    return f;
  }
  // Declared first, so it is set up before the dispatcher is used and torn down after the agents.
  LayerScope layer;
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  Agent a1, a2, a3;
};

// Both ends of a range belong to it: 300 and 600 reach a2, while 601 and 700 reach nobody. a3
// holds a code and a range and gets the frames of both in one sequence, five from the range plus
// 2501.
TEST_F(DispatcherTest, DeliversInArrivalOrderToCodeAndRangeAgents) {
  d.RegisterCode(310, &a1);
  d.RegisterRange(300, 600, &a2);
  d.RegisterCode(2501, &a3);
  d.RegisterRange(300, 600, &a3);
  ASSERT_TRUE(d.Start());
  EXPECT_FALSE(d.Start()) << "runs already";
  const uint16_t codes[] = {310, 2501, 400, 700, 300, 600, 601, 310};
  uint32_t serial = 0;
  for (uint16_t c : codes) d.Post(Frame(c, ++serial));
  // Each agent is waited for on its own, as the last frame, 310, goes to all three one after
  // another.
  ASSERT_TRUE(a2.WaitFor(5));
  ASSERT_TRUE(a3.WaitFor(6));
  ASSERT_TRUE(a1.WaitFor(2));
  EXPECT_EQ(a1.Codes(), (std::vector<uint16_t>{310, 310}));
  EXPECT_EQ(a2.Codes(), (std::vector<uint16_t>{310, 400, 300, 600, 310}));
  EXPECT_EQ(a3.Codes(), (std::vector<uint16_t>{310, 2501, 400, 300, 600, 310}));
  // One thread, not the test's, delivers everything; with the frame's length and no context.
  const plat::DWORD me = plat::GetCurrentThreadId();
  for (const auto& s : a3.Seen_()) {
    EXPECT_NE(s.thread, me);
    EXPECT_EQ(s.thread, a3.Seen_()[0].thread);
    EXPECT_EQ(s.length, 20u);
  }
  EXPECT_EQ(a3.contexts_, 0);
}

// a1's five calls leave three entries: code 2501, range 300 to 600 and range 300 to 400, which
// counts as a different range although it overlaps. With a2's entry for the same code that makes
// four. Unregistering a1 removes its three together, and a null agent adds nothing.
TEST_F(DispatcherTest, RegistrationKeepsOneEntryPerAgentAndCodeOrRange) {
  const size_t base = d.HandlerCount();
  d.RegisterCode(2501, &a1);
  d.RegisterCode(2501, &a1);
  d.RegisterRange(300, 600, &a1);
  d.RegisterRange(300, 600, &a1);
  d.RegisterRange(300, 400, &a1);
  d.RegisterCode(2501, &a2);
  EXPECT_EQ(d.HandlerCount(), base + 4);
  d.Unregister(&a1);
  EXPECT_EQ(d.HandlerCount(), base + 1);
  d.RegisterCode(0, nullptr);
  EXPECT_EQ(d.HandlerCount(), base + 1);
}

// The request manager is asked before the agents. The first reply with serial 55 uses up the
// pending request and goes to its owner; the same frame again matches no request and falls through
// to the agent registered for 1307.
TEST_F(DispatcherTest, MatchedReplyIsNotSeenByAgents) {
  RecordingOwner owner;
  d.RegisterCode(1307, &a1);
  CRequest::BuildRequest(new CCommFrame(1306, 55), static_cast<COMM_CONST::_cmd_code>(1307), &owner, 0, false)
      ->SendToRc();
  CCommFrame reply = Reply(1307, 55);
  d.Deliver(reply);
  EXPECT_EQ(owner.ReplyCount(), 1u);
  EXPECT_TRUE(a1.Codes().empty());
  d.Deliver(reply);
  EXPECT_EQ(owner.ReplyCount(), 1u);
  EXPECT_EQ(a1.Codes(), std::vector<uint16_t>{1307});
}

// Someone waits for a request when it has a result pointer, as 61 has, or a wait event, as 62 has;
// 63 has neither and stays pending. The cancelled ones reach their owner as ordinary replies with
// status 5, and what the handler returns, here -3, lands in the waiter's result.
TEST_F(DispatcherTest, CancelCompletesWaitedRequestsWithStatusFive) {
  RecordingOwner owner;
  RSPTYPE result = 0;
  auto* waited = CRequest::BuildRequest(new CCommFrame(1306, 61), static_cast<COMM_CONST::_cmd_code>(1307),
                                        &owner, 0, false);
  waited->m_nStackFlag = &result;
  auto* blocked = CRequest::BuildRequest(new CCommFrame(1306, 62), static_cast<COMM_CONST::_cmd_code>(1307),
                                         &owner, 0, false);
  plat::HANDLE event = blocked->CreateWaitEvent();
  CRequest::BuildRequest(new CCommFrame(1306, 63), static_cast<COMM_CONST::_cmd_code>(1307), &owner, 0, false)
      ->SendToRc();
  waited->SendToRc();
  blocked->SendToRc();
  owner.result = -3;
  ASSERT_TRUE(d.Start());
  CAbsRequestMgr& canceller = CRequestMgr::Instance();
  canceller.CancelAllWaited();
  // Waiting for 62 covers 61 as well, since the replies are expected in the order of sending.
  ASSERT_EQ(plat::WaitForSingleObject(event, kSafetyMs), plat::WAIT_OBJECT_0);
  // Not under the owner's lock: the manager takes its own lock before the owner's.
  EXPECT_EQ(CRequestMgr::Instance().PendingCount(), 1u) << "the request nobody waits for stays";
  std::lock_guard<std::recursive_mutex> g(owner.m);
  ASSERT_EQ(owner.replies.size(), 2u);
  EXPECT_EQ(owner.replies[0].requestSerial, 61u);
  EXPECT_EQ(owner.replies[0].status, 5u);
  EXPECT_EQ(owner.replies[1].requestSerial, 62u);
  EXPECT_EQ(result, -3);
}

TEST_F(DispatcherTest, WithAWindowHandlersRunOnItsThread) {
  std::atomic<int> otherMessages{0};
  morvex::test::GuiThread gui(
      [&](plat::HWND, plat::UINT m, plat::WPARAM, plat::LPARAM) -> std::optional<plat::LRESULT> {
        // The answer 7 differs from the 0 an unhandled message usually gives, so a message lost on
        // the way to this procedure would show.
        if (m == plat::WM_USER + 1) {
          ++otherMessages;
          return 7;
        }
        return std::nullopt;
      });
  RecordingOwner owner;
  // Needs no lock: the window's thread writes it in the reply handler, and the test reads it only
  // after the wait on `done`.
  plat::DWORD replyThread = 0;
  owner.onReply = [&] { replyThread = plat::GetCurrentThreadId(); };
  auto* r = CRequest::BuildRequest(new CCommFrame(1306, 71), static_cast<COMM_CONST::_cmd_code>(1307), &owner,
                                   0, false);
  plat::HANDLE done = r->CreateWaitEvent();
  r->SendToRc();

  ASSERT_TRUE(d.RegisterWindow(gui.Window()));
  EXPECT_EQ(d.Window(), gui.Window());
  d.RegisterRange(300, 400, &a1);
  ASSERT_TRUE(d.Start());
  for (uint32_t s = 1; s <= 20; ++s) d.Post(Frame(static_cast<uint16_t>(300 + s), s));
  d.Post(new CCommFrame(Reply(1307, 71)));
  ASSERT_TRUE(a1.WaitFor(20));
  ASSERT_EQ(plat::WaitForSingleObject(done, kSafetyMs), plat::WAIT_OBJECT_0);
  // Serials 1 to 20 must come without gaps, which shows that moving over to the window's thread
  // keeps the order.
  uint32_t expect = 0;
  for (const auto& s : a1.Seen_()) {
    EXPECT_EQ(s.thread, gui.ThreadId());
    EXPECT_EQ(s.serial, ++expect);
  }
  EXPECT_EQ(replyThread, gui.ThreadId());
  // The window's own procedure still gets everything else.
  EXPECT_EQ(plat::SendMessage(gui.Window(), plat::WM_USER + 1, 0, 0), 7);
  EXPECT_EQ(otherMessages.load(), 1);

  // Back to the dispatcher thread once the window is unregistered.
  d.RegisterWindow(plat::HWND());
  // The same answer as before shows that the window's own procedure works on after unregistering.
  EXPECT_EQ(plat::SendMessage(gui.Window(), plat::WM_USER + 1, 0, 0), 7);
  d.Post(Frame(350, 99));
  ASSERT_TRUE(a1.WaitFor(21));
  EXPECT_NE(a1.Seen_().back().thread, gui.ThreadId());
}

TEST_F(DispatcherTest, RegisteringTheSameWindowTwiceKeepsItsProcedure) {
  std::atomic<int> otherMessages{0};
  morvex::test::GuiThread gui(
      [&](plat::HWND, plat::UINT m, plat::WPARAM, plat::LPARAM) -> std::optional<plat::LRESULT> {
        // Returns the running count, so the expected 1 also proves that the procedure ran just
        // once for the message.
        if (m == plat::WM_USER + 2) return ++otherMessages;
        return std::nullopt;
      });
  ASSERT_TRUE(d.RegisterWindow(gui.Window()));
  ASSERT_TRUE(d.RegisterWindow(gui.Window()));
  // Would recurse into itself had the second registration kept our own procedure as "previous".
  EXPECT_EQ(plat::SendMessage(gui.Window(), plat::WM_USER + 2, 0, 0), 1);
}

// Stop must not simply wait for the dispatcher's thread here: that thread may be waiting for the
// window's thread, which is the one calling Stop.
TEST_F(DispatcherTest, StopOnTheWindowThreadWhileAFrameIsCarriedThere) {
  morvex::test::GuiThread gui;
  ASSERT_TRUE(d.RegisterWindow(gui.Window()));
  d.RegisterCode(310, &a1);
  ASSERT_TRUE(d.Start());
  gui.Run([&] {
    // The window's thread is busy here, so the dispatcher ends up waiting in SendMessage to it.
    d.Post(Frame(310, 1));
    while (d.QueuedCount() != 0) std::this_thread::yield();
    d.Stop();
  });
  EXPECT_FALSE(d.IsRunning());
  // A fresh start works after a stop.
  ASSERT_TRUE(d.Start());
  d.Post(Frame(310, 2));
  ASSERT_TRUE(a1.WaitFor(a1.Codes().size() + 1));
}

// The agent's range takes in 105 too, so a carrier frame passed on as it is would be recorded.
// Only the unpacked 310 may appear, with its unpacked length, and a carrier whose data does not
// unpack yields nothing.
TEST_F(DispatcherTest, CompressedFramesReachAgentsAsTheCarriedFrame) {
  d.RegisterRange(100, 400, &a1);
  CCommFrame inner(310, 77);
  inner.AddAttribute(COMM_CONST::E164NAME, "someone", 7);
  uint32_t innerLen = 0;
  const std::vector<unsigned char> packed = Packed(inner, innerLen);
  ASSERT_FALSE(packed.empty());

  CCommFrame good(105, 77);
  good.AddAttribute(COMM_CONST::COMPRESS_DATA, packed.data(), static_cast<uint32_t>(packed.size()));
  d.DispatchOne(good);
  CCommFrame bad(105, 78);
  bad.AddAttribute(COMM_CONST::COMPRESS_DATA, "not zlib", 8);
  d.DispatchOne(bad);
  auto seen = a1.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, 310);
  EXPECT_EQ(seen[0].serial, 77u);
  EXPECT_EQ(seen[0].length, innerLen);
}

// Both lengths exceed 65535, once in an unpacked frame and once in a plain one. A length cut to 16
// bits would show: 70000 would become 4464.
TEST_F(DispatcherTest, FramesBeyondSixteenBitLengthsReachAgentsWhole) {
  d.RegisterCode(1307, &a1);
  std::vector<unsigned char> text(300000, 'p');
  CCommFrame inner(1307, 90);
  inner.AddAttribute(300, text.data(), static_cast<uint32_t>(text.size()));
  uint32_t innerLen = 0;
  const std::vector<unsigned char> packed = Packed(inner, innerLen);
  ASSERT_FALSE(packed.empty());
  CCommFrame packedFrame(105, 90);
  packedFrame.AddAttribute(COMM_CONST::COMPRESS_DATA, packed.data(), static_cast<uint32_t>(packed.size()));
  d.DispatchOne(packedFrame);

  CCommFrame plain(1307, 91);
  plain.AddAttribute(300, text.data(), 70000);
  d.DispatchOne(plain);

  auto seen = a1.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].length, innerLen);
  EXPECT_EQ(seen[1].length, plain.GetFrameLen());
}

TEST_F(DispatcherTest, QuitFrameEndsTheThreadAndStopDropsWhatIsQueued) {
  d.RegisterRange(0, 1000, &a1);
  ASSERT_TRUE(d.Start());
  d.Post(new CCommFrame(COMM_CONST::QUIT_DISPATCHER, 0));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  while (d.IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(d.IsRunning());
  // The thread has ended by itself, so nothing takes these two out; Stop must still empty the
  // queue, or they would arrive ahead of serial 3 after the next start.
  d.Post(Frame(500, 1));
  d.Post(Frame(500, 2));
  d.Stop();
  EXPECT_EQ(d.QueuedCount(), 0u);
  ASSERT_TRUE(d.Start());
  d.Post(Frame(500, 3));
  ASSERT_TRUE(a1.WaitFor(1));
  ASSERT_EQ(a1.Seen_().size(), 1u) << "neither the quit frame nor the dropped frames were delivered";
  EXPECT_EQ(a1.Seen_()[0].serial, 3u);
}

TEST_F(DispatcherTest, AgentsMayChangeTheTableWhileAFrameIsDelivered) {
  // Not one of the fixture's agents, so the test has to unregister it before it goes out of scope.
  Agent late;
  d.RegisterCode(400, &a1);
  d.RegisterCode(400, &a2);
  d.RegisterRange(400, 401, &a3);
  // a2 matches the frame but is removed before its turn, so it must not be called. Entries added
  // during a delivery, a1's new one and late's, count only from the next frame. a1 also
  // unregisters itself inside its own call, which must not wait for that call to end.
  a1.onInput = [&](const CCommFrame&) {
    d.Unregister(&a2);
    d.Unregister(&a1);
    d.RegisterCode(400, &a1);
    d.RegisterCode(400, &late);
  };
  CCommFrame f(400, 1);
  d.Deliver(f);
  EXPECT_EQ(a1.Seen_().size(), 1u);
  EXPECT_EQ(a2.Seen_().size(), 0u);
  EXPECT_EQ(a3.Seen_().size(), 1u);
  EXPECT_EQ(late.Seen_().size(), 0u);
  // Leaves the table alone during the second delivery, which then reaches a1, a3 and late.
  a1.onInput = nullptr;
  d.Deliver(f);
  EXPECT_EQ(a1.Seen_().size(), 2u);
  EXPECT_EQ(a3.Seen_().size(), 2u);
  EXPECT_EQ(late.Seen_().size(), 1u);
  d.Unregister(&late);
}

TEST_F(DispatcherTest, UnregisterReturnsOnlyOnceTheAgentsRunningCallEnded) {
  // The agent blocks on the dispatcher thread, as one in a modal window does; the table stays
  // free for other threads, and the one that unregisters it may free it when the call returns.
  plat::HANDLE inside = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  plat::HANDLE release = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(what);
  };
  a1.onInput = [&](const CCommFrame&) {
    plat::SetEvent(inside);
    plat::WaitForSingleObject(release, kSafetyMs);
    note("call ended");
  };
  const size_t base = d.HandlerCount();
  d.RegisterCode(450, &a1);
  ASSERT_TRUE(d.Start());
  d.Post(Frame(450, 1));
  ASSERT_EQ(plat::WaitForSingleObject(inside, kSafetyMs), plat::WAIT_OBJECT_0);
  // Would hang here if the table stayed locked while a1 is being called.
  d.RegisterCode(451, &a2);
  d.Unregister(&a2);
  // On a thread of its own, because the call blocks until a1's handler returns, and this thread
  // has to release that handler.
  std::thread unregister([&] {
    d.Unregister(&a1);
    note("unregistered");
  });
  // The entry is gone at once; the call it started is waited for.
  ASSERT_TRUE(morvex::test::WaitFor([&] { return d.HandlerCount() == base; }));
  plat::SetEvent(release);
  unregister.join();
  EXPECT_EQ(order, (std::vector<std::string>{"call ended", "unregistered"}));
}

// The dispatcher is not started, so nothing drains the queue and exactly kMaxQueued frames fit.
// Stop empties it all the same.
TEST_F(DispatcherTest, FullQueueDropsNewFrames) {
  for (size_t i = 0; i < CFrameDispatcher::kMaxQueued; ++i) ASSERT_TRUE(d.Post(new CCommFrame(500, 1)));
  EXPECT_FALSE(d.Post(new CCommFrame(500, 2)));
  EXPECT_FALSE(d.Post(nullptr));
  EXPECT_EQ(d.QueuedCount(), CFrameDispatcher::kMaxQueued);
  d.Stop();
  EXPECT_EQ(d.QueuedCount(), 0u);
}

}  // namespace
