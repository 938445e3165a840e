// The platform events and the waits of the GUI thread, on the GUI-thread harness under the
// virtual clock: how each wait ends (reply, time-out, quit, contact, cancel) and what it leaves
// behind, and who receives the events.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lanyard/CommLayProxy.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/tests/layer_fakes.h"
#include "rosterly/UIManager.h"
#include "testing/gui_thread.h"
#include "testing/virtual_clock.h"

namespace {

using lanyard_test::LayerScope;
using lanyard_test::RecordingOwner;
using lanyard_test::Reply;
using morvex::test::GuiThread;
using morvex::test::VirtualClockGuard;

constexpr uint16_t kReqCode = 353;
constexpr auto kRspCode = static_cast<COMM_CONST::_cmd_code>(354);
// What the dispatcher sends the window to deliver a frame.
constexpr plat::UINT kDeliver = CFrameDispatcher::kDispatchFrameMessage;

// Writes its answer through the user data, as the register and user-check handlers do.
class AnsweringOwner : public RecordingOwner {
 public:
  // The 99 shows whether the handler still had an address to write to: after a withdrawn wait the
  // user data is 0 and the answer stays 0.
  RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) override {
    if (userData != 0) *reinterpret_cast<int*>(userData) = 99;
    return RecordingOwner::HandleRsp(request, reply, userData);
  }
};

// What a wait on the GUI thread saw, kept outside its frame so a late write would show.
struct WaitState {
  int slot = 0;
  int answer = 0;
  // A plain bool is enough, because the cancel case sets it from a function posted to the GUI
  // thread, the same thread that runs the wait.
  bool cancel = false;
  std::atomic<bool> over{false};
  std::atomic<int> result{0};
  std::atomic<uint64_t> endedAt{0};
  std::atomic<bool> quitLeftInQueue{false};
};

// The first three run on the window's thread and pump its messages; kBlock runs on a thread of its
// own.
enum class Wait { kReply, kContact, kContactCancel, kBlock };

struct Case {
  const char* name;
  Wait wait;
  // Runs on the test thread while the wait runs: moves the clock, sends, posts, answers.
  std::function<void(VirtualClockGuard&, GuiThread&, WaitState&, uint32_t serial)> drive;
  int expected;           // the wait's result (1/0 for the bool waits)
  // Virtual milliseconds. The upper bound leaves some slack because the clock moves in steps of
  // 50: a 30 s time-out may be seen anywhere from 30000 to 30100.
  uint64_t minMs, maxMs;  // when it ended, from its start
  // After the wait: a reply to the request, whose handler must no longer write anywhere.
  bool lateReply;
};

class UIManagerTest : public ::testing::Test {
 protected:
  // Contact state and queued frames live in singletons that outlast the test, so they are reset
  // here for the next one.
  void TearDown() override {
    CSystemInfo::Instance().SetContacted(false);
    CFrameDispatcher::Instance().DeliverQueued();
  }
  LayerScope layer;
};

// Moves the clock in steps of 50 ms until `ms` have passed since `start` or the wait is over,
// whichever comes first. `each` runs once when a new second is reached: at 1000 it is called, at
// 1050 it is not, as both divide to second 1.
bool AdvanceTo(VirtualClockGuard& clock, uint64_t start, uint64_t ms, WaitState& w,
               const std::function<void(uint64_t)>& each = nullptr) {
  uint64_t lastSecond = 0;
  return clock.AdvanceUntil(
      [&] {
        const uint64_t t = clock.Now() - start;
        if (each && t / 1000 != lastSecond) {
          lastSecond = t / 1000;
          each(t);
        }
        return t >= ms || w.over.load();
      },
      50, ms + 100);
}

// Each case starts one wait, lets its drive function move the clock and cause the ending, then
// compares the result, the time it took and what is left in the queue. Where lateReply is set, the
// reply is sent after the wait has ended, to show that nothing is written to the waiter any more.
TEST_F(UIManagerTest, WaitsEndByReplyTimeOutQuitContactOrCancel) {
  std::vector<Case> cases = {
      {"reply in time", Wait::kReply,
       [](VirtualClockGuard& clock, GuiThread&, WaitState& w, uint32_t serial) {
         const uint64_t start = clock.Now();
         AdvanceTo(clock, start, 5000, w);
         CRequestMgr::Instance().Match(Reply(kRspCode, serial));
       },
       7, 5000, 5200, false},
      {"reply after 35 s amid other messages", Wait::kReply,
       [](VirtualClockGuard& clock, GuiThread& gui, WaitState& w, uint32_t) {
         const uint64_t start = clock.Now();
         // An empty message arrives every second. A wait that restarted its time-out at each
         // message would still be running at 31 s, while this one must end at 30 s.
         AdvanceTo(clock, start, 31000, w, [&](uint64_t) { gui.Post([] {}); });
         clock.Advance(4000);
       },
       -2, 30000, 30100, true},
      {"no messages at all", Wait::kReply,
       [](VirtualClockGuard& clock, GuiThread&, WaitState& w, uint32_t) {
         // With nothing arriving to wake the thread, the wait has to end by its own time-out.
         AdvanceTo(clock, clock.Now(), 31000, w);
       },
       -2, 30000, 30100, true},
      {"reply delivered as a sent frame message", Wait::kReply,
       [](VirtualClockGuard& clock, GuiThread& gui, WaitState& w, uint32_t serial) {
         AdvanceTo(clock, clock.Now(), 2000, w);
         // As the dispatcher thread does: blocks until the window's thread has handled it.
         plat::SendMessage(gui.Window(), kDeliver, 0, static_cast<plat::LPARAM>(serial));
       },
       7, 2000, 2200, false},
      {"quit", Wait::kReply,
       [](VirtualClockGuard& clock, GuiThread& gui, WaitState& w, uint32_t) {
         AdvanceTo(clock, clock.Now(), 1000, w);
         // PostQuitMessage puts the quit into the calling thread's queue, so it has to run on the
         // GUI thread and not here.
         gui.Post([] { plat::PostQuitMessage(3); });
         AdvanceTo(clock, clock.Now(), 1000, w);
       },
       -1, 1000, 1200, true},
      {"contact after 20 s", Wait::kContact,
       [](VirtualClockGuard& clock, GuiThread&, WaitState& w, uint32_t) {
         AdvanceTo(clock, clock.Now(), 20000, w);
         // Set from the test thread without posting a message; the wait has 200 ms to notice it.
         CSystemInfo::Instance().SetContacted(true);
       },
       1, 20000, 20200, false},
      {"no contact", Wait::kContact,
       [](VirtualClockGuard& clock, GuiThread&, WaitState& w, uint32_t) {
         AdvanceTo(clock, clock.Now(), 61000, w);
       },
       0, 60000, 60100, false},
      {"quit while waiting for contact", Wait::kContact,
       [](VirtualClockGuard& clock, GuiThread& gui, WaitState& w, uint32_t) {
         AdvanceTo(clock, clock.Now(), 500, w);
         gui.Post([] { plat::PostQuitMessage(0); });
         AdvanceTo(clock, clock.Now(), 1000, w);
       },
       0, 500, 700, false},
      {"cancel flag", Wait::kContactCancel,
       [](VirtualClockGuard& clock, GuiThread& gui, WaitState& w, uint32_t) {
         AdvanceTo(clock, clock.Now(), 10000, w);
         // The waiting thread runs this itself from its pump, so the case also shows that posted
         // functions are served during the wait.
         gui.Post([&w] { w.cancel = true; });
         AdvanceTo(clock, clock.Now(), 1000, w);
       },
       0, 10000, 10200, false},
      {"event never set", Wait::kBlock,
       [](VirtualClockGuard& clock, GuiThread&, WaitState& w, uint32_t) {
         AdvanceTo(clock, clock.Now(), 31000, w);
       },
       0, 30000, 30100, true},
  };

  // A new serial for each case keeps a reply from matching a request of another case.
  uint32_t serial = 5000;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClockGuard clock;
    auto w = std::make_unique<WaitState>();
    AnsweringOwner owner;
    // A value apart from -2 for a time-out and -1 for a quit, so a 7 can come from the handler
    // alone.
    owner.result = 7;
    ++serial;
    // The window answers a "delivered frame" as the dispatcher's procedure would.
    GuiThread gui(
        [&](plat::HWND, plat::UINT m, plat::WPARAM, plat::LPARAM l) -> std::optional<plat::LRESULT> {
          // The serial travels in the LPARAM, and the reply is matched on the window's own thread,
          // inside the wait that is pumping its messages.
          if (m != kDeliver) return std::nullopt;
          CRequestMgr::Instance().Match(Reply(kRspCode, static_cast<uint32_t>(l)));
          return 1;
        });
    plat::HANDLE event;
    if (c.wait == Wait::kReply || c.wait == Wait::kBlock) {
      auto* frame = new CCommFrame(kReqCode, serial);
      CRequest* r =
          CRequest::BuildRequest(frame, kRspCode, &owner, reinterpret_cast<unsigned long>(&w->answer), false);
      // The slot or event is attached before SendToRc, so the request is complete when it goes
      // out.
      if (c.wait == Wait::kReply) r->m_nStackFlag = &w->slot;
      if (c.wait == Wait::kBlock) event = r->CreateWaitEvent();
      r->SendToRc();
    }
    // Read before the wait begins, so endedAt also counts any delay in getting it started.
    const uint64_t start = clock.Now();
    WaitState* state = w.get();
    const Wait kind = c.wait;
    auto run = [state, kind, event, &clock, start] {
      CUIManager* ui = CUIManager::instance();
      int result = 0;
      switch (kind) {
        case Wait::kReply:
          result = ui->ProcessMsgAndWait(state->slot);
          break;
        case Wait::kContact:
          result = ui->ProcessMsgAndWaitContacted() ? 1 : 0;
          break;
        case Wait::kContactCancel:
          result = ui->ProcessMsgAndWaitContacted(state->cancel) ? 1 : 0;
          break;
        case Wait::kBlock:
          result = ui->BlockThread(event) ? 1 : 0;
          break;
      }
      state->endedAt = clock.Now() - start;
      // A quit seen by the wait is still there for the program's own loop.
      plat::MSG m{};
      state->quitLeftInQueue =
          plat::PeekMessage(&m, plat::HWND{}, plat::WM_QUIT, plat::WM_QUIT, plat::PM_REMOVE) &&
          m.message == plat::WM_QUIT;
      state->result = result;
      // Set last: a test thread that sees `over` also sees the time, quit flag and result stored
      // before it.
      state->over = true;
    };
    if (c.wait == Wait::kBlock) {
      // Blocking is for threads other than the window's.
      std::thread t(run);
      c.drive(clock, gui, *w, serial);
      t.join();
    } else {
      ASSERT_TRUE(gui.Post(run));
      // The clock may move once the wait is parked on it. Moved earlier, it would use up time
      // before the wait began, and a 30 s time-out would end later than maxMs allows.
      ASSERT_TRUE(clock.WaitForTimedWaiters());
      c.drive(clock, gui, *w, serial);
      ASSERT_TRUE(clock.AdvanceUntil([&] { return w->over.load(); }, 50, 2000));
    }
    EXPECT_EQ(w->result.load(), c.expected);
    EXPECT_GE(w->endedAt.load(), c.minMs);
    EXPECT_LE(w->endedAt.load(), c.maxMs);
    // The expectation comes from the case's name, so a case that posts a quit must have "quit" in
    // its name, and no other case may.
    EXPECT_EQ(w->quitLeftInQueue.load(), std::string(c.name).find("quit") != std::string::npos);
    if (c.lateReply) {
      const int slotBefore = w->slot;
      // Match still returns true, as the request outlives its waiter: the owner hears the reply
      // once, with user data 0.
      EXPECT_TRUE(CRequestMgr::Instance().Match(Reply(kRspCode, serial)));
      ASSERT_EQ(owner.ReplyCount(), 1u);
      EXPECT_EQ(owner.replies[0].userData, 0u) << "the user data went with the waiter";
      EXPECT_EQ(w->slot, slotBefore) << "the result slot went with the waiter";
      EXPECT_EQ(w->answer, 0);
    }
    if (event) {
      EXPECT_EQ(WithdrawRequestWaiter(nullptr, &event), 0) << "the event was withdrawn";
    }
    CSystemInfo::Instance().SetContacted(false);
    CFrameDispatcher::Instance().DeliverQueued();
    // Requests point to the owner and the wait state, both local to this round, so they are
    // dropped before those go out of scope.
    CRequestMgr::Instance().Clear();
  }
}

TEST_F(UIManagerTest, EventsReachRegisteredWindowsOnceAndNoneWhenSwitchedOff) {
  struct Seen {
    // Atomic because the window threads write these while the test thread reads them.
    std::atomic<int> count{0};
    std::atomic<long> lastCode{0};
    std::atomic<long> lastValue{0};
  };
  Seen a, b, main;
  auto counting = [](Seen& s) {
    return [&s](plat::HWND, plat::UINT m, plat::WPARAM w, plat::LPARAM l) -> std::optional<plat::LRESULT> {
      if (m != CUIManager::kPlatformNotifyMessage) return std::nullopt;
      ++s.count;
      s.lastCode = static_cast<long>(w);
      s.lastValue = static_cast<long>(l);
      return 0;
    };
  };
  // Declared after the counters they refer to, so the threads are gone before the counters are.
  GuiThread ga(counting(a)), gb(counting(b)), gm(counting(main));
  CUIManager* ui = CUIManager::instance();
  ui->EnableNotifyMainWnd(true);
  ui->RegUIEvent(static_cast<COMM_CONST::_cmd_code>(305), ga.Window());
  ui->RegUIEvent(static_cast<COMM_CONST::_cmd_code>(305), ga.Window());
  ui->RegUIEvent(static_cast<COMM_CONST::_cmd_code>(303), gb.Window());
  // The main window is the one registered with the proxy; NotifyMainUI reaches it without
  // RegUIEvent.
  CCommLayProxy::instance()->RegisiterMsgDispatchHwnd(gm.Window());

  // The count is read right after the call with no wait between, so the test relies on the window
  // having handled the event by the time NotifyUI returns.
  ui->NotifyUI(static_cast<COMM_CONST::_cmd_code>(305), 4);
  EXPECT_EQ(a.count.load(), 1) << "registered twice, told once";
  EXPECT_EQ(a.lastCode.load(), 305);
  EXPECT_EQ(a.lastValue.load(), 4);
  EXPECT_EQ(b.count.load(), 0);
  ui->NotifyUI(static_cast<COMM_CONST::_cmd_code>(310), 0);
  EXPECT_EQ(a.count.load() + b.count.load() + main.count.load(), 1) << "no window for that code";
  ui->NotifyMainUI(static_cast<COMM_CONST::_cmd_code>(2006), 601);
  EXPECT_EQ(main.count.load(), 1);
  EXPECT_EQ(main.lastCode.load(), 2006);
  EXPECT_EQ(main.lastValue.load(), 601);

  ui->EnableNotifyMainWnd(false);
  ui->NotifyUI(static_cast<COMM_CONST::_cmd_code>(305), 0);
  ui->NotifyUI(static_cast<COMM_CONST::_cmd_code>(303), 0);
  ui->NotifyMainUI(static_cast<COMM_CONST::_cmd_code>(2004), 0);
  // Still the two from before: one for code 305 and one for the main window.
  EXPECT_EQ(a.count.load() + b.count.load() + main.count.load(), 2) << "switched off";
  ui->EnableNotifyMainWnd(true);

  // A window that is gone is skipped; the others still hear.
  ui->RegUIEvent(static_cast<COMM_CONST::_cmd_code>(303), ga.Window());
  gb.Stop();
  ui->NotifyUI(static_cast<COMM_CONST::_cmd_code>(303), 0);
  // One from the first 305 and one from this 303. Had the 305 sent while switched off been kept
  // for later, there would be three.
  EXPECT_EQ(a.count.load(), 2);
  CCommLayProxy::instance()->RegisiterMsgDispatchHwnd(plat::HWND{});
  // `ui` must not be used after this.
  CUIManager::free();
  EXPECT_EQ(CUIManager::m_pInstance, nullptr);
}

}  // namespace
