// The platform queue inside Qt's loops: served in the main loop, dialogs and menus, and in
// platform waits nested in them; Qt's own events inside platform waits; platform timers;
// WM_QUIT at every depth.
#include "nuvel/widgets/message_loop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "nuvel/widgets/modal.h"
#include "platform/platform.h"
#include "platform/window_object.h"
#include "testing/test_support.h"

using namespace plat;

namespace {

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kReply = WM_USER + 2;
constexpr UINT kClose = WM_USER + 3;

using Handler = std::function<LRESULT(UINT, WPARAM, LPARAM)>;

LRESULT HandlerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (KeepWindowObject(h, m, l)) return TRUE;
  auto* fn = WindowObject<Handler>(h);
  if (fn && *fn && m >= WM_USER) return (*fn)(m, w, l);
  return DefWindowProc(h, m, w, l);
}

bool SpinUntil(const std::function<bool()>& cond) {
  for (long i = 0; i < 200000000L; ++i) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return false;
}

// The core library's synchronous wait: pumps until `done` holds.
void CoreStyleWait(const std::atomic<bool>& done) {
  while (!done) {
    if (!WaitMessage()) return;
    MSG m;
    while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));
        return;
      }
      DispatchMessage(&m);
    }
  }
}

class MessageLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = [] {
      WNDCLASS wc;
      wc.lpfnWndProc = HandlerProc;
      wc.lpszClassName = "NuvelLoopTest";
      return RegisterClass(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    hwnd_ =
        CreateWindowEx(0, "NuvelLoopTest", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, &handler_);
    ASSERT_TRUE(hwnd_);
    guiTid_ = GetCurrentThreadId();
  }
  void TearDown() override {
    DestroyWindow(hwnd_);
    for (auto& t : threads_) t.join();
    adapter_.reset();
    // Leave nothing behind for the next test.
    MSG m;
    while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) {
    }
  }
  void Spawn(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  int LoopLevel() const { return QThread::currentThread()->loopLevel(); }

  morvex::test::Sandbox sandbox_;
  std::unique_ptr<TMessageLoopAdapter> adapter_;
  Handler handler_;
  HWND hwnd_;
  DWORD guiTid_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(MessageLoopTest, PostedAndSentMessagesAreServedInTheMainLoop) {
  constexpr int kEach = 100;
  std::atomic<int> handled{0};
  handler_ = [&](UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m != kPing) return 0;
    if (++handled == 2 * kEach) PostQuitMessage(5);
    return 1;
  };
  std::atomic<int> answered{0};
  Spawn([&] {
    for (int i = 0; i < kEach; ++i) PostMessage(hwnd_, kPing, 0, 0);
  });
  Spawn([&] {
    for (int i = 0; i < kEach; ++i) answered += SendMessage(hwnd_, kPing, 0, 0) == 1;
  });
  EXPECT_EQ(adapter_->RunMainLoop(), 5);
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(handled, 2 * kEach);
  EXPECT_EQ(answered, kEach);
  EXPECT_TRUE(EndRequested());
}

// A sent message reaches the window while a dialog's or a menu's own loop runs, and a
// platform wait inside a dialog inside a platform wait gets its replies.
TEST_F(MessageLoopTest, ModalLoopsAndNestedWaitsServeMessages) {
  for (const char* kind : {"dialog", "menu"}) {
    SCOPED_TRACE(kind);
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    QDialog dialog;
    QMenu menu;
    menu.addAction("item");
    int levelInHandler = -1;
    handler_ = [&](UINT m, WPARAM, LPARAM) -> LRESULT {
      if (m != kClose) return 0;
      levelInHandler = LoopLevel();
      dialog.reject();
      menu.hide();
      return 1;
    };
    std::atomic<bool> modalOpen{false};
    std::atomic<LRESULT> sent{0};
    QTimer::singleShot(0, [&] {
      modalOpen = true;
      if (std::string(kind) == "dialog")
        dialog.exec();
      else
        menu.exec(QPoint(10, 10));
      PostQuitMessage(0);
    });
    std::thread sender([&] {
      SpinUntil([&] { return modalOpen.load(); });
      sent = SendMessage(hwnd_, kClose, 0, 0);
    });
    adapter_->RunMainLoop();
    sender.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(levelInHandler, 2);  // inside the modal loop, inside the main loop
  }
}

// A handler of a posted message opens a modal dialog (as a reply handler that shows a box
// does): messages sent meanwhile are served inside it, and its sender was not held.
TEST_F(MessageLoopTest, DialogOpenedByAMessageHandlerServesMessages) {
  QDialog dialog;
  std::atomic<bool> open{false};
  std::atomic<int> served{0};
  handler_ = [&](UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kPing) {
      open = true;
      EXPECT_EQ(ShowModal(&dialog), QDialog::Rejected);
      PostQuitMessage(0);
    } else if (m == kClose) {
      ++served;
      dialog.reject();
    }
    return 1;
  };
  std::atomic<LRESULT> first{-1};
  Spawn([&] { first = SendMessage(hwnd_, kPing, 0, 0); });  // released when the dialog opens
  Spawn([&] {
    SpinUntil([&] { return open.load(); });
    SpinUntil([&] { return first.load() != -1; });
    SendMessage(hwnd_, kClose, 0, 0);
  });
  adapter_->RunMainLoop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(served, 1);
  EXPECT_EQ(first, 0);  // answered (0) before the dialog ran
}

TEST_F(MessageLoopTest, CoreStyleWaitInADialogInACoreStyleWait) {
  std::atomic<bool> outerDone{false}, innerDone{false}, innerWaiting{false};
  std::vector<std::string> order;
  handler_ = [&](UINT m, WPARAM w, LPARAM) -> LRESULT {
    if (m == kReply) (w == 1 ? outerDone : innerDone) = true;
    return 0;
  };
  QDialog dialog;
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(0, [&] {    // runs inside the outer wait
      QTimer::singleShot(0, [&] {  // runs inside the dialog
        innerWaiting = true;
        CoreStyleWait(innerDone);
        order.push_back("inner");
        dialog.accept();
      });
      EXPECT_EQ(ShowModal(&dialog), QDialog::Accepted);
      order.push_back("dialog");
    });
    CoreStyleWait(outerDone);
    order.push_back("outer");
    PostQuitMessage(0);
  });
  Spawn([&] {
    SpinUntil([&] { return innerWaiting.load(); });
    PostMessage(hwnd_, kReply, 2, 0);
    PostMessage(hwnd_, kReply, 1, 0);
  });
  adapter_->RunMainLoop();
  EXPECT_EQ(order, (std::vector<std::string>{"inner", "dialog", "outer"}));
}

// Qt's input and timers run inside a platform wait for input; a wait for sent messages
// only runs neither, but still serves the messages sent to the thread.
TEST_F(MessageLoopTest, QtEventsInsidePlatformWaitsFollowTheWakeMask) {
  struct Clicks : QWidget {
    int n = 0;
    void mousePressEvent(QMouseEvent*) override { ++n; }
  } widget;
  int qtTicks = 0;
  QTimer qtTimer;
  QObject::connect(&qtTimer, &QTimer::timeout, [&] { ++qtTicks; });
  std::atomic<int> sentServed{0};
  handler_ = [&](UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kPing) ++sentServed;
    return 0;
  };

  // Sent messages only: a sent message is served, the Qt timer and the click wait.
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  qtTimer.start(0);
  QCoreApplication::postEvent(&widget, new QMouseEvent(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1),
                                                       Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
  std::thread t1([&] {
    SendMessage(hwnd_, kPing, 0, 0);
    SetEvent(ev);
  });
  // Running the sent message ends a pass of the wait, as it does on Windows.
  DWORD r;
  while ((r = MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_SENDMESSAGE)) == WAIT_OBJECT_0 + 1) {
  }
  EXPECT_EQ(r, WAIT_OBJECT_0);
  t1.join();
  EXPECT_EQ(sentServed, 1);
  EXPECT_EQ(qtTicks, 0);
  EXPECT_EQ(widget.n, 0);

  // A wait for everything: the click and the Qt timer run before the event is set.
  ResetEvent(ev);
  std::atomic<bool> go{false};
  QObject::connect(&qtTimer, &QTimer::timeout, [&] {
    if (qtTicks >= 3 && widget.n == 1) go = true;
  });
  std::thread t2([&] {
    SpinUntil([&] { return go.load(); });
    SetEvent(ev);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  t2.join();
  EXPECT_GE(qtTicks, 3);
  EXPECT_EQ(widget.n, 1);
  qtTimer.stop();
  CloseHandle(ev);
}

TEST_F(MessageLoopTest, PlatformTimersFireInTheMainLoopUnderTheVirtualClock) {
  morvex::test::VirtualClockGuard clock;
  adapter_ = std::make_unique<TMessageLoopAdapter>();  // sees the virtual clock
  std::atomic<int> ticks{0};
  static std::atomic<int>* tickCounter;
  tickCounter = &ticks;
  ASSERT_TRUE(SetTimer(hwnd_, 1, 100, [](HWND, UINT, uintptr_t, DWORD) { ++*tickCounter; }));
  Spawn([&] {
    for (int step = 1; step <= 5; ++step) {
      clock.Advance(100);
      SpinUntil([&] { return ticks >= step; });
    }
    PostThreadMessage(guiTid_, WM_QUIT, 0, 0);
  });
  adapter_->RunMainLoop();
  EXPECT_EQ(ticks, 5);
  KillTimer(hwnd_, 1);
}

TEST_F(MessageLoopTest, QuitEndsEveryLoopAtEveryDepth) {
  enum Depth { kMain, kDialog, kWaitInDialog };
  for (Depth depth : {kMain, kDialog, kWaitInDialog}) {
    SCOPED_TRACE(depth);
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    QDialog dialog;
    BOOL waitResult = -2;
    int dialogResult = -1;
    QTimer::singleShot(0, [&] {
      if (depth == kMain) {
        PostThreadMessage(guiTid_, WM_QUIT, 4, 0);
        return;
      }
      QTimer::singleShot(0, [&] {
        if (depth == kDialog) {
          PostQuitMessage(4);
          return;
        }
        PostThreadMessage(guiTid_, WM_QUIT, 4, 0);
        MSG m;
        waitResult = GetMessage(&m, HWND(), 0, 0);
        if (waitResult == 0) PostQuitMessage(static_cast<int>(m.wParam));  // as every modal pump does
      });
      dialogResult = ShowModal(&dialog);
    });
    EXPECT_EQ(adapter_->RunMainLoop(), 4);
    EXPECT_TRUE(EndRequested());
    if (depth != kMain) {
      EXPECT_EQ(dialogResult, QDialog::Rejected);
    }
    if (depth == kWaitInDialog) {
      EXPECT_EQ(waitResult, 0);
    }
    // Once the end was requested, modal windows close at once and the loop is skipped.
    EXPECT_EQ(ShowModal(&dialog), QDialog::Rejected);
    EXPECT_EQ(ShowMessageBox(nullptr, "x", "y", MB_YESNO), IDNO);
    EXPECT_EQ(adapter_->RunMainLoop(), 4);
  }
}

TEST_F(MessageLoopTest, EndRequestedBeforeTheMainLoopSkipsIt) {
  adapter_->RequestEnd(9);
  EXPECT_EQ(adapter_->RunMainLoop(), 9);
}

TEST_F(MessageLoopTest, AMillionPostsFromEightThreadsAreAllServed) {
  constexpr int kThreads = 8, kEach = 125000;
  std::atomic<int> handled{0};
  handler_ = [&](UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kPing && ++handled == kThreads * kEach) PostQuitMessage(0);
    return 0;
  };
  for (int i = 0; i < kThreads; ++i)
    Spawn([&] {
      for (int k = 0; k < kEach; ++k)
        while (!PostMessage(hwnd_, kPing, 0, 0)) std::this_thread::yield();  // queue full: again
    });
  adapter_->RunMainLoop();
  EXPECT_EQ(handled, kThreads * kEach);
  // Far fewer drains than posts: arrivals coalesce while the loop is busy.
  EXPECT_LT(adapter_->drains(), kThreads * kEach / 10);
}

}  // namespace
