#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/window_object.h"
#include "testing/test_support.h"

using namespace plat;
using morvex::test::GuiThread;
using morvex::test::VirtualClockGuard;

namespace {

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPong = WM_USER + 2;

// A window procedure that forwards to a per-window std::function kept in GWLP_USERDATA.
using Fn = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

LRESULT FnProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (KeepWindowObject(h, m, l)) return TRUE;
  auto* fn = WindowObject<Fn>(h);
  if (fn && *fn) return (*fn)(h, m, w, l);
  return DefWindowProc(h, m, w, l);
}

const char* FnClass() {
  static bool once = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = FnProc;
    wc.lpszClassName = "MessageTestFn";
    return RegisterClass(&wc) != 0;
  }();
  (void)once;
  return "MessageTestFn";
}

HWND MakeWindow(Fn* fn, const char* title = nullptr) {
  return CreateWindowEx(0, FnClass(), title, 0, 0, 0, 0, 0, title ? HWND() : HWND_MESSAGE, nullptr, nullptr,
                        fn);
}

// Spins (without sleeping) until the calling thread's queue holds a message sent by
// another thread; the bound only guards against a hang.
bool WaitUntilSentQueued() {
  for (int i = 0; i < 20000000; ++i) {
    if (GetQueueStatus(QS_SENDMESSAGE) >> 16 & QS_SENDMESSAGE) return true;
    std::this_thread::yield();
  }
  return false;
}

// Another thread is about to get there: spin (sleeping for no time yields) with a generous bound.
bool SpinUntil(const std::function<bool()>& cond) {
  return morvex::test::PollUntil(cond, std::chrono::seconds(20), std::chrono::nanoseconds(0));
}

class MessageTest : public ::testing::Test {
 protected:
  morvex::test::Sandbox sandbox_;  // own runtime folder per test
};

TEST_F(MessageTest, SameThreadSendIsADirectCall) {
  DWORD ranOn = 0;
  BOOL inSend = TRUE;
  Fn fn = [&](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != kPing) return 0;
    ranOn = GetCurrentThreadId();
    inSend = InSendMessage();
    return static_cast<LRESULT>(w) + l;
  };
  HWND h = MakeWindow(&fn);
  ASSERT_TRUE(h);
  EXPECT_EQ(SendMessage(h, kPing, 40, 2), 42);
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  EXPECT_FALSE(inSend);
  EXPECT_TRUE(DestroyWindow(h));
}

// The owner thread runs the sent message only inside the pump named by the case.
struct PumpCase {
  const char* name;
  std::function<void()> pump;
};

TEST_F(MessageTest, CrossThreadSendRunsOnlyWhenTheOwnerPumps) {
  const PumpCase cases[] = {
      {"GetMessage",
       [] {
         PostThreadMessage(GetCurrentThreadId(), WM_NULL, 0, 0);  // lets GetMessage return afterwards
         MSG m;
         GetMessage(&m, HWND(), 0, 0);
       }},
      {"PeekMessage with nothing posted",
       [] {
         MSG m;
         EXPECT_FALSE(PeekMessage(&m, HWND(), 0, 0, PM_REMOVE));
       }},
      {"WaitMessage", [] { EXPECT_TRUE(WaitMessage()); }},
      {"MsgWaitForMultipleObjects",
       [] {
         HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
         EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
       }},
      {"nested pump inside a handler",
       [] {
         // A handler that pumps: the sent message runs one level down. The outer message
         // is dispatched by hand, so no outer pump gets to run the sent message first.
         static Fn outer;
         outer = [](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
           if (m == kPong) {
             MSG inner;
             PeekMessage(&inner, HWND(), 0, 0, PM_NOREMOVE);
           }
           return 0;
         };
         HWND o = MakeWindow(&outer);
         MSG m{};
         m.hwnd = o;
         m.message = kPong;
         DispatchMessage(&m);
         DestroyWindow(o);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> inPump{false};
    std::atomic<bool> ranInPump{false};
    std::atomic<DWORD> ranOn{0};
    HWND owned;
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> senderDone{false};
    Fn fn = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
      if (m != kPing) return 0;
      ranOn = GetCurrentThreadId();
      ranInPump = inPump.load();
      return 7;
    };
    DWORD ownerTid = 0;
    HANDLE owner = CreateThread(
        [&]() -> DWORD {
          owned = MakeWindow(&fn);
          SetEvent(ready);
          // Not pumping yet: the sender must stay blocked.
          if (!WaitUntilSentQueued()) return 1;
          if (senderDone) return 2;
          inPump = true;
          c.pump();
          inPump = false;
          DestroyWindow(owned);
          return 0;
        },
        0, &ownerTid);
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    LRESULT r = SendMessage(owned, kPing, 0, 0);
    senderDone = true;
    EXPECT_EQ(r, 7);
    ASSERT_EQ(WaitForSingleObject(owner, INFINITE), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(owner, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ranOn.load(), ownerTid);
    EXPECT_TRUE(ranInPump);
  }
}

TEST_F(MessageTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  HWND windowB;
  GuiThread a([&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == kPong) return static_cast<LRESULT>(w) * 10;
    return std::nullopt;
  });
  HWND windowA = a.Window();
  GuiThread b([&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    // While thread A waits for this answer, ask A something back.
    if (m == kPing) return SendMessage(windowA, kPong, w + 1, 0) + 1;
    return std::nullopt;
  });
  windowB = b.Window();
  LRESULT got = a.Call([&] { return SendMessage(windowB, kPing, 4, 0); });
  EXPECT_EQ(got, 51);
}

TEST_F(MessageTest, SendToAGoneWindowOrThreadReturnsZeroAtOnce) {
  // Destroyed window.
  GuiThread g([](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == kPing) return 5;
    return std::nullopt;
  });
  HWND h = g.Window();
  EXPECT_EQ(SendMessage(h, kPing, 0, 0), 5);
  EXPECT_TRUE(DestroyWindow(h));  // carried over to the owner thread
  EXPECT_FALSE(IsWindow(h));
  SetLastError(0);
  EXPECT_EQ(SendMessage(h, kPing, 0, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  // The owner thread ends without destroying its window: the window goes with it.
  HWND orphan;
  Fn fn = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 9; };
  HANDLE t = CreateThread([&]() -> DWORD {
    orphan = MakeWindow(&fn);
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(IsWindow(orphan));
  EXPECT_EQ(SendMessage(orphan, kPing, 0, 0), 0);

  // A sender already blocked is released when the owner thread ends without pumping.
  HWND blocked;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE owner = CreateThread([&]() -> DWORD {
    blocked = MakeWindow(&fn);
    SetEvent(ready);
    return WaitUntilSentQueued() ? 0 : 1;
  });
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(SendMessage(blocked, kPing, 0, 0), 0);
  ASSERT_EQ(WaitForSingleObject(owner, INFINITE), WAIT_OBJECT_0);
}

TEST_F(MessageTest, StaleHandlesFailAndNeverReachANewerWindow) {
  int hitsNew = 0;
  Fn oldFn = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  Fn newFn = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kPing) ++hitsNew;
    return 1;
  };
  HWND old = MakeWindow(&oldFn);
  ASSERT_TRUE(DestroyWindow(old));
  HWND fresh = MakeWindow(&newFn);  // may reuse the slot
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  SetLastError(0);
  EXPECT_FALSE(PostMessage(old, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SendMessage(old, kPing, 0, 0), 0);
  EXPECT_FALSE(SetWindowLongPtr(old, GWLP_USERDATA, 1));
  EXPECT_FALSE(DestroyWindow(old));
  MSG m;
  while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_EQ(hitsNew, 0);
  // A made-up handle value is just as harmless.
  EXPECT_FALSE(PostMessage(HWND(0x123456789abcULL), kPing, 0, 0));
  EXPECT_FALSE(IsWindow(HWND(0xFFFFFFFFFFFFFFFFULL)));
  DestroyWindow(fresh);
}

TEST_F(MessageTest, AncestorsFollowTheChainAndForgetDestroyedParents) {
  Fn fn = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  auto child = [&](HWND parent) {
    return CreateWindowEx(0, FnClass(), "", 0, 0, 0, 0, 0, parent, nullptr, nullptr, &fn);
  };
  HWND frame = MakeWindow(&fn, "frame");
  HWND host = child(frame);
  HWND ctrl = child(host);
  HWND loose = MakeWindow(&fn);  // message-only: no parent
  EXPECT_EQ(GetParent(ctrl), host);
  EXPECT_EQ(GetAncestor(ctrl, GA_PARENT), host);
  EXPECT_EQ(GetAncestor(ctrl, GA_ROOT), frame);
  EXPECT_EQ(GetParent(frame), HWND());
  EXPECT_EQ(GetAncestor(frame, GA_ROOT), frame);
  EXPECT_EQ(GetParent(loose), HWND());
  // The 32-bit form names the same window and no other once it is gone.
  const int32_t asLong = HandleToLong(ctrl);
  EXPECT_GT(asLong, 0);
  EXPECT_EQ(LongToHandle(asLong), ctrl);
  DestroyWindow(host);
  EXPECT_EQ(GetParent(ctrl), HWND());
  EXPECT_EQ(GetAncestor(ctrl, GA_ROOT), ctrl);
  DestroyWindow(ctrl);
  EXPECT_EQ(LongToHandle(asLong), HWND());
  HWND reused = child(frame);
  EXPECT_NE(LongToHandle(asLong), reused);
  EXPECT_EQ(GetParent(HWND(0x123456789abcULL)), HWND());
  DestroyWindow(reused);
  DestroyWindow(loose);
  DestroyWindow(frame);
}

TEST_F(MessageTest, PostThreadMessageNeedsAQueue) {
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE t = CreateThread(
      [&]() -> DWORD {
        SetEvent(ready);
        WaitForSingleObject(go, INFINITE);  // no message function called: no queue
        return 0;
      },
      0, &tid);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessage(tid, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  SetEvent(go);
  WaitForSingleObject(t, INFINITE);
  EXPECT_FALSE(PostThreadMessage(tid, kPing, 0, 0));          // ended
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, kPing, 0, 0));  // never existed
}

TEST_F(MessageTest, QuitEndsGetMessageAfterEarlierPosts) {
  DWORD tid = 0;
  HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::string seen;
  HANDLE t = CreateThread(
      [&]() -> DWORD {
        MSG m;
        PeekMessage(&m, HWND(), 0, 0, PM_NOREMOVE);  // make the queue
        SetEvent(started);
        BOOL r;
        while ((r = GetMessage(&m, HWND(), 0, 0)) > 0) seen += std::to_string(m.wParam) + ",";
        return r == 0 && m.message == WM_QUIT ? static_cast<DWORD>(m.wParam) : 1000;
      },
      0, &tid);
  ASSERT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessage(tid, kPing, 1, 0));
  EXPECT_TRUE(PostThreadMessage(tid, kPing, 2, 0));
  EXPECT_TRUE(PostThreadMessage(tid, WM_QUIT, 17, 0));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 17u);
  EXPECT_EQ(seen, "1,2,");

  // PostQuitMessage comes after the messages already posted, and is taken once.
  PostMessage(HWND(), kPing, 3, 0);
  PostQuitMessage(4);
  MSG m;
  EXPECT_GT(GetMessage(&m, HWND(), 0, 0), 0);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(GetMessage(&m, HWND(), 0, 0), 0);
  EXPECT_EQ(m.wParam, 4u);
  EXPECT_FALSE(PeekMessage(&m, HWND(), 0, 0, PM_REMOVE));
}

TEST_F(MessageTest, SubclassingChainsToThePreviousProcedure) {
  static std::string log;
  log.clear();
  Fn base = [](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kPing || m == kPong) log += "base;";
    return 1;
  };
  HWND h = MakeWindow(&base);
  static WNDPROC previous = nullptr;
  WNDPROC sub = [](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kPing) {
      log += "sub;";
      return 2;
    }
    return CallWindowProc(previous, hw, m, w, l);
  };
  previous = reinterpret_cast<WNDPROC>(static_cast<uintptr_t>(
      SetWindowLongPtr(h, GWLP_WNDPROC, static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(sub)))));
  EXPECT_EQ(previous, &FnProc);
  EXPECT_EQ(SendMessage(h, kPing, 0, 0), 2);
  EXPECT_EQ(SendMessage(h, kPong, 0, 0), 1);
  // Posted messages go through the new procedure too.
  PostMessage(h, kPing, 0, 0);
  MSG m;
  while (PeekMessage(&m, h, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_EQ(log, "sub;base;sub;");
  DestroyWindow(h);
}

TEST_F(MessageTest, ReplyMessageReleasesTheSenderEarly) {
  HANDLE afterReply = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> handlerFinished{false};
  GuiThread g([&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != kPing) return std::nullopt;
    EXPECT_TRUE(InSendMessage());
    EXPECT_TRUE(ReplyMessage(5));
    EXPECT_EQ(InSendMessageEx(nullptr), ISMEX_SEND | ISMEX_REPLIED);
    // The sender only sets this after its SendMessage returned.
    WaitForSingleObject(afterReply, INFINITE);
    handlerFinished = true;
    return 6;  // too late: the sender already has 5
  });
  EXPECT_EQ(SendMessage(g.Window(), kPing, 0, 0), 5);
  SetEvent(afterReply);
  g.Call([] {});
  EXPECT_TRUE(handlerFinished);
}

TEST_F(MessageTest, RegisteredMessagesAreSharedByName) {
  UINT a = RegisterWindowMessage("MorvexTestMessage");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessage("morvextestMESSAGE"), a);
  EXPECT_NE(RegisterWindowMessage("MorvexTestMessage2"), a);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST_F(MessageTest, OneMessagePerWaitStillDrainsTheQueue) {
  // The waits of the service libraries take one message per WaitMessage; a second message
  // already queued must not leave the loop asleep.
  PostMessage(HWND(), kPing, 1, 0);
  PostMessage(HWND(), kPing, 2, 0);
  MSG m;
  int taken = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(WaitMessage());
    if (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) ++taken;
  }
  EXPECT_EQ(taken, 2);
}

class MessageClockTest : public MessageTest {
 protected:
  VirtualClockGuard clock_{5000};
};

TEST_F(MessageClockTest, WindowTimersFireOnTheOwnersPump) {
  std::atomic<int> ticks{0};
  std::atomic<DWORD> ranOn{0};
  GuiThread g([&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_TIMER && w == 7) {
      ++ticks;
      ranOn = GetCurrentThreadId();
      return 0;
    }
    return std::nullopt;
  });
  auto drain = [&] {
    g.Call([] {
      MSG m;
      while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
    });
  };
  ASSERT_EQ(SetTimer(g.Window(), 7, 1000, nullptr), 7u);
  clock_.Advance(999);
  drain();
  EXPECT_EQ(ticks, 0);
  clock_.Advance(1);
  drain();
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(ranOn.load(), g.ThreadId());
  // Missed periods do not pile up: one WM_TIMER after a long stall.
  clock_.Advance(5000);
  drain();
  EXPECT_EQ(ticks, 2);
  // The pump itself wakes for the timer, without any other message arriving.
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  clock_.Advance(1000);
  ASSERT_TRUE(SpinUntil([&] { return ticks == 3; }));
  EXPECT_TRUE(KillTimer(g.Window(), 7));
  clock_.Advance(3000);
  drain();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(KillTimer(g.Window(), 7));
}

TEST_F(MessageClockTest, ThreadTimerWithCallback) {
  static std::atomic<int> calls{0};
  calls = 0;
  TIMERPROC cb = [](HWND, UINT, uintptr_t, DWORD) { ++calls; };
  uintptr_t id = SetTimer(HWND(), 0, 200, cb);
  ASSERT_NE(id, 0u);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, HWND(), 0, 0, PM_REMOVE));
  clock_.Advance(200);
  ASSERT_TRUE(PeekMessage(&m, HWND(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, id);
  DispatchMessage(&m);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(KillTimer(HWND(), id));
  // A forged WM_TIMER naming a callback that is no timer's is not called.
  MSG forged = m;
  DispatchMessage(&forged);
  EXPECT_EQ(calls, 1);
}

TEST_F(MessageClockTest, SendMessageTimeoutGivesUpOnAStalledOwner) {
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HWND h;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  Fn fn = [](HWND, UINT m, WPARAM, LPARAM) -> LRESULT { return m == kPing ? 3 : 0; };
  HANDLE owner = CreateThread([&]() -> DWORD {
    h = MakeWindow(&fn);
    SetEvent(ready);
    WaitForSingleObject(release, INFINITE);
    MSG m;
    PeekMessage(&m, HWND(), 0, 0, PM_REMOVE);  // would run the stale send, if it were left queued
    DestroyWindow(h);
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  std::atomic<LRESULT> sent{-1};
  std::atomic<DWORD> err{0};
  HANDLE sender = CreateThread([&]() -> DWORD {
    ULONG_PTR r = 99;
    sent = SendMessageTimeout(h, kPing, 0, 0, SMTO_NORMAL, 30000, &r);
    err = GetLastError();
    return 0;
  });
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  clock_.Advance(29999);
  EXPECT_EQ(WaitForSingleObject(sender, 0), WAIT_TIMEOUT);
  clock_.Advance(1);
  ASSERT_EQ(WaitForSingleObject(sender, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_TIMEOUT));
  SetEvent(release);
  WaitForSingleObject(owner, INFINITE);
}

// A thread driven by two periodic waitable timers and thread messages, the way the
// engine's housekeeping threads run.
TEST_F(MessageClockTest, TimerAndMessageDrivenThread) {
  constexpr UINT kProbe = 1200, kQuit = 2024;
  HANDLE probed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> five{0}, two{0};
  DWORD tid = 0;
  HANDLE t = CreateThread(
      [&]() -> DWORD {
        HANDLE timers[2] = {CreateWaitableTimer(nullptr, FALSE, nullptr),
                            CreateWaitableTimer(nullptr, FALSE, nullptr)};
        int64_t first = -1000 * 10000LL;
        SetWaitableTimer(timers[0], &first, 5000, nullptr, nullptr, FALSE);
        SetWaitableTimer(timers[1], &first, 2000, nullptr, nullptr, FALSE);
        MSG m;
        PeekMessage(&m, HWND(), 0, 0, PM_NOREMOVE);
        SetEvent(started);
        for (;;) {
          DWORD r = MsgWaitForMultipleObjects(2, timers, FALSE, INFINITE, QS_ALLINPUT);
          if (r == WAIT_OBJECT_0) ++five;
          if (r == WAIT_OBJECT_0 + 1) ++two;
          if (r == WAIT_FAILED) return 1;
          if (r != WAIT_OBJECT_0 + 2) continue;
          // One message per wake-up: timers due meanwhile come first on the next wait.
          if (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) {
            if (m.message == kQuit) return 0;
            if (m.message == kProbe) SetEvent(probed);
          }
        }
      },
      0, &tid);
  ASSERT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
  for (int step = 0; step < 10; ++step) {
    clock_.Advance(1000);
    // Due timers are taken before messages, so the answer means they have all been seen.
    ASSERT_TRUE(PostThreadMessage(tid, kProbe, 0, 0));
    ASSERT_EQ(WaitForSingleObject(probed, INFINITE), WAIT_OBJECT_0);
  }
  EXPECT_EQ(five, 2);  // at 1 s and 6 s
  EXPECT_EQ(two, 5);   // at 1, 3, 5, 7 and 9 s
  PostThreadMessage(tid, kQuit, 0, 0);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 9;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
}

// A toolkit loop stand-in: waits on the thread's wake-up descriptor, as the Qt adapter's
// socket notifier does, and remembers the wake masks it was handed.
class FakeToolkit : public MessageLoopHook {
 public:
  void ProcessEvents(DWORD maxWaitMs, DWORD wakeMask) override {
    lastMask = wakeMask;
    ++rounds;
    pollfd p{GetMessageWakeFd(), POLLIN, 0};
    if (poll(&p, 1, maxWaitMs == INFINITE ? -1 : static_cast<int>(maxWaitMs)) > 0) {
      ++wakes;
      Woken();
    }
  }
  std::atomic<int> wakes{0};
  std::atomic<int> rounds{0};
  std::atomic<DWORD> lastMask{0};

 protected:
  // The innermost loop is the platform's wait: it looks at its queue itself.
  virtual void Woken() { ResetMessageWake(); }
};

TEST_F(MessageTest, ToolkitHookWaitsForTheLoopAndDrainsTheQueue) {
  FakeToolkit kit;
  DWORD tid = 0;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> pings{0};
  int quitCode = -1;
  Fn fn = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kPing) ++pings;
    return 0;
  };
  HWND h;
  HANDLE t = CreateThread(
      [&]() -> DWORD {
        SetMessageLoopHook(&kit);
        h = MakeWindow(&fn);
        SetEvent(ready);
        // A nested wait on this thread hands the waiting to the toolkit.
        MSG m;
        if (GetMessage(&m, HWND(), 0, 0) <= 0) return 1;
        DispatchMessage(&m);
        // The toolkit's own loop drains the queue when woken.
        for (;;) {
          kit.ProcessEvents(INFINITE, QS_ALLINPUT);
          if (!DrainMessageQueue(&quitCode)) break;
        }
        SetMessageLoopHook(nullptr);
        return 0;
      },
      0, &tid);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(SpinUntil([&] { return kit.rounds > 0; }));
  EXPECT_TRUE(PostMessage(h, kPing, 0, 0));
  ASSERT_TRUE(SpinUntil([&] { return pings == 1; }));
  EXPECT_TRUE(PostMessage(h, kPing, 0, 0));
  EXPECT_TRUE(PostMessage(h, kPing, 0, 0));
  EXPECT_TRUE(PostThreadMessage(tid, WM_QUIT, 12, 0));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(quitCode, 12);
  EXPECT_GE(kit.wakes, 1);
}

TEST_F(MessageClockTest, HookedPumpStillSeesTimersOfTheVirtualClock) {
  FakeToolkit kit;
  std::atomic<int> ticks{0};
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  Fn fn = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == WM_TIMER) ++ticks;
    return 0;
  };
  HANDLE t = CreateThread([&]() -> DWORD {
    SetMessageLoopHook(&kit);
    HWND h = MakeWindow(&fn);
    SetTimer(h, 1, 1000, nullptr);
    SetEvent(ready);
    MSG m;
    if (GetMessage(&m, HWND(), 0, 0) <= 0) return 1;
    DispatchMessage(&m);
    DestroyWindow(h);
    SetMessageLoopHook(nullptr);
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  clock_.Advance(999);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  clock_.Advance(1);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ticks, 1);
}

TEST_F(MessageTest, ManySendersAndADestroyMidwayAllReturn) {
  std::atomic<int> handled{0};
  GuiThread g([&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != kPing) return std::nullopt;
    ++handled;
    return 1;
  });
  HWND h = g.Window();
  constexpr int kSenders = 8, kEach = 300;
  std::atomic<int> answered{0}, refused{0};
  std::vector<HANDLE> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(CreateThread([&]() -> DWORD {
      for (int k = 0; k < kEach; ++k) (SendMessage(h, kPing, 0, 0) == 1 ? answered : refused)++;
      return 0;
    }));
  }
  ASSERT_TRUE(SpinUntil([&] { return handled >= kSenders * kEach / 4; }));
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_EQ(WaitForMultipleObjects(kSenders, senders.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(answered + refused, kSenders * kEach);
  EXPECT_EQ(answered.load(), handled.load());
  EXPECT_GT(refused, 0);
}

// A toolkit whose loop drains the platform queue itself when woken, as the Qt adapter does
// inside a loop of its own (a dialog) opened from a platform wait.
class DrainingToolkit : public FakeToolkit {
 public:
  std::atomic<int> quits{0};

 protected:
  void Woken() override {
    int quit;
    if (!DrainMessageQueue(&quit)) ++quits;
  }
};

TEST_F(MessageTest, NestedWaitReturnsWhenTheToolkitDrainedTheAnswer) {
  DrainingToolkit kit;
  std::atomic<int> result{0};
  Fn fn = [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
    if (m == kPing) result = static_cast<int>(w);
    return 0;
  };
  HWND h;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread([&]() -> DWORD {
    SetMessageLoopHook(&kit);
    h = MakeWindow(&fn);
    SetEvent(ready);
    // The service libraries' synchronous wait: one message per WaitMessage until the
    // reply handler has stored a result.
    int passes = 0;
    while (result == 0 && passes < 1000) {
      if (!WaitMessage()) return 1;
      MSG m;
      if (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
      ++passes;
    }
    SetMessageLoopHook(nullptr);
    DestroyWindow(h);
    return result == 0 ? 2 : 0;
  });
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(SpinUntil([&] { return kit.rounds > 0; }));
  EXPECT_TRUE(PostMessage(h, kPing, 42, 0));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 9;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(result, 42);
}

TEST_F(MessageTest, FindWindowComparesWithoutCaseButKeepsDoubleByteCharacters) {
  Fn fn = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  HWND plain = MakeWindow(&fn, "Tray Window");
  // Two different GBK characters whose second bytes differ only in ASCII case.
  HWND gbk = MakeWindow(&fn, "\x81\x41");
  HWND hidden = CreateWindowEx(0, FnClass(), "Hidden", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, &fn);
  ASSERT_TRUE(plain && gbk && hidden);
  EXPECT_EQ(FindWindow(nullptr, "tray WINDOW"), plain);
  EXPECT_EQ(FindWindow("messagetestfn", "Tray Window"), plain);
  EXPECT_EQ(FindWindow(nullptr, "\x81\x41"), gbk);
  EXPECT_FALSE(FindWindow(nullptr, "\x81\x61"));
  EXPECT_FALSE(FindWindow(nullptr, "Hidden"));  // message-only
  EXPECT_TRUE(SetWindowText(plain, "Renamed"));
  EXPECT_EQ(FindWindow(nullptr, "renamed"), plain);
  char buf[5];
  EXPECT_EQ(GetWindowText(plain, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "Rena");
  DestroyWindow(plain);
  EXPECT_FALSE(FindWindow(nullptr, "Renamed"));
  DestroyWindow(gbk);
  DestroyWindow(hidden);
}

}  // namespace

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

}  // namespace

// A quit the toolkit's loop drained inside a nested GetMessage is left for that GetMessage;
// the toolkit sees it too, so it can end its own loop.
TEST_F(MessageTest, NestedGetMessageSeesTheQuitTheToolkitDrained) {
  struct Case {
    const char* name;
    bool fromHandler;  // PostQuitMessage in a handler the toolkit ran, else a posted WM_QUIT
  };
  for (Case c : {Case{"posted", false}, Case{"from a handler", true}}) {
    SCOPED_TRACE(c.name);
    DrainingToolkit kit;
    Fn fn = [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
      if (m == kPing) PostQuitMessage(static_cast<int>(w));
      return 0;
    };
    HWND h;
    DWORD tid = 0;
    std::atomic<BOOL> got{-2};
    std::atomic<WPARAM> code{0};
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(
        [&]() -> DWORD {
          SetMessageLoopHook(&kit);
          h = MakeWindow(&fn);
          SetEvent(ready);
          MSG m;
          got = GetMessage(&m, HWND(), 0, 0);
          code = m.wParam;
          EXPECT_EQ(MessageWaitDepth(), 0);
          SetMessageLoopHook(nullptr);
          DestroyWindow(h);
          return 0;
        },
        0, &tid);
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(SpinUntil([&] { return kit.rounds > 0; }));
    if (c.fromHandler)
      EXPECT_TRUE(PostMessage(h, kPing, 7, 0));
    else
      EXPECT_TRUE(PostThreadMessage(tid, WM_QUIT, 7, 0));
    ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(kit.quits, 1);
    CloseHandle(t);
    CloseHandle(ready);
  }
}

// Outside any platform wait the toolkit's drain takes the quit: nobody else would.
TEST_F(MessageTest, TopLevelDrainTakesTheQuit) {
  PostQuitMessage(3);
  int code = 0;
  EXPECT_FALSE(DrainMessageQueue(&code));
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(DrainMessageQueue(&code));
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, HWND(), 0, 0, PM_REMOVE));
}

// The toolkit can arm its own timer for the platform's next due timer, and a new timer
// wakes it so it re-arms.
TEST_F(MessageClockTest, NextTimerDueTimeIsExposedAndATimerChangeWakes) {
  Fn fn = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  HWND h = MakeWindow(&fn);
  int fd = GetMessageWakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(GetMessageWakeFd(), fd);
  int quit;
  DrainMessageQueue(&quit);
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(GetNextTimerDelay(), INFINITE);
  ASSERT_EQ(SetTimer(h, 1, 100, nullptr), 1u);
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(GetNextTimerDelay(), 100u);
  ASSERT_EQ(SetTimer(h, 2, 250, nullptr), 2u);
  clock_.Advance(60);
  EXPECT_EQ(GetNextTimerDelay(), 40u);
  clock_.Advance(40);
  EXPECT_EQ(GetNextTimerDelay(), 0u);
  DrainMessageQueue(&quit);  // runs timer 1, due again at 200
  EXPECT_EQ(GetNextTimerDelay(), 100u);
  EXPECT_TRUE(KillTimer(h, 1));
  EXPECT_EQ(GetNextTimerDelay(), 150u);
  DestroyWindow(h);
}

// Each wait hands the toolkit its own wake mask.
TEST_F(MessageTest, WaitsPassTheirWakeMaskToTheToolkit) {
  FakeToolkit kit;
  SetMessageLoopHook(&kit);
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread setter([&] {
    SpinUntil([&] { return kit.rounds > 0; });
    SetEvent(ev);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(kit.lastMask, QS_SENDMESSAGE);
  int rounds = kit.rounds;
  std::thread poster([&, tid = GetCurrentThreadId()] {
    SpinUntil([&] { return kit.rounds > rounds; });
    PostThreadMessage(tid, kPing, 0, 0);
  });
  MSG m;
  EXPECT_EQ(GetMessage(&m, HWND(), 0, 0), 1);
  poster.join();
  EXPECT_EQ(kit.lastMask, QS_ALLINPUT);
  SetMessageLoopHook(nullptr);
  CloseHandle(ev);
}

// A toolkit that asks for the wake-up descriptor only once its loop runs still finds an
// object signalled before that announced on it: the hooked wait does not sleep through it.
TEST_F(MessageTest, AHookedWaitAnnouncesASignalThatCameBeforeTheToolkitLooked) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  class LateLookingToolkit : public MessageLoopHook {
   public:
    explicit LateLookingToolkit(HANDLE& ev) : ev_(ev) {}
    void ProcessEvents(DWORD, DWORD) override {
      if (rounds++ == 0) SetEvent(ev_);  // as another thread does while the loop starts
      announced = announced || Readable(GetMessageWakeFd());
      ResetMessageWake();
    }
    int rounds = 0;
    bool announced = false;

   private:
    HANDLE& ev_;
  } kit(ev);
  SetMessageLoopHook(&kit);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
  EXPECT_TRUE(kit.announced);
  SetMessageLoopHook(nullptr);
  CloseHandle(ev);
}

// Many arrivals from many threads make the descriptor readable once (an eventfd counter
// of 1) and lose nothing; after the drain the next arrival sets it again.
TEST_F(MessageTest, WakeUpsAreCoalescedAndNothingIsLost) {
  int fd = GetMessageWakeFd();
  ASSERT_GE(fd, 0);
  int quit;
  DrainMessageQueue(&quit);
  DWORD tid = GetCurrentThreadId();
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> posters;
  for (int i = 0; i < kThreads; ++i)
    posters.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) PostThreadMessage(tid, kPing, static_cast<WPARAM>(i), 0);
    });
  for (auto& t : posters) t.join();
  uint64_t count = 0;
  ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  int seen = 0;
  MSG m;
  while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) seen += m.message == kPing;
  EXPECT_EQ(seen, kThreads * kEach);
  ResetMessageWake();
  EXPECT_FALSE(Readable(fd));
  PostThreadMessage(tid, kPing, 0, 0);
  EXPECT_TRUE(Readable(fd));
  DrainMessageQueue(&quit);
  EXPECT_FALSE(Readable(fd));
}

// A wait for sent messages only leaves posted messages to the toolkit: once it returns, the
// wake-up descriptor it cleared meanwhile is set again.
TEST_F(MessageTest, PostedInputLeftByAWaitIsAnnouncedAgain) {
  FakeToolkit kit;
  SetMessageLoopHook(&kit);
  int fd = GetMessageWakeFd();
  int quit;
  DrainMessageQueue(&quit);
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread poster([&, tid = GetCurrentThreadId()] {
    SpinUntil([&] { return kit.rounds > 0; });
    PostThreadMessage(tid, kPing, 0, 0);
    SpinUntil([&] { return kit.wakes > 0; });  // the toolkit saw it and cleared the descriptor
    SetEvent(ev);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
  poster.join();
  EXPECT_TRUE(Readable(fd));
  MSG m;
  EXPECT_TRUE(PeekMessage(&m, HWND(), 0, 0, PM_REMOVE));
  SetMessageLoopHook(nullptr);
  CloseHandle(ev);
}
