#include "nuvel/widgets/message_loop.h"

#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include "platform/clock.h"

namespace {
TMessageLoopAdapter* gInstance = nullptr;
// Under the virtual clock due times move without real time passing: look every 10 ms.
constexpr int kVirtualClockPollMs = 10;
// Never sleep longer than this on one platform due time (it may move).
constexpr plat::DWORD kLongestTimerWaitMs = 60000;
}  // namespace

TMessageLoopAdapter::TMessageLoopAdapter(QObject* parent) : QObject(parent) {
  int fd = plat::GetMessageWakeFd();
  if (fd >= 0) {
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { OnWake(); });
  }
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (!InPlatformWait()) Drain();  // a platform wait runs its own timers
  });
  plat::SetMessageLoopHook(this);
  gInstance = this;
  ArmTimer();
}

TMessageLoopAdapter::~TMessageLoopAdapter() {
  plat::SetMessageLoopHook(nullptr);
  if (gInstance == this) gInstance = nullptr;
}

TMessageLoopAdapter* TMessageLoopAdapter::Instance() { return gInstance; }

bool TMessageLoopAdapter::InPlatformWait() const {
  return !waitLevels_.empty() && QThread::currentThread()->loopLevel() == waitLevels_.back();
}

void TMessageLoopAdapter::OnWake() {
  // The innermost loop is a platform wait: it looks at its queue itself once this
  // hand-over returns (a reply, a WM_QUIT are its own).
  if (InPlatformWait()) {
    plat::ResetMessageWake();
    return;
  }
  Drain();
}

void TMessageLoopAdapter::Drain() {
  ++drains_;
  int code = 0;
  if (!plat::DrainMessageQueue(&code)) RequestEnd(code);
  ArmTimer();
}

void TMessageLoopAdapter::ArmTimer() {
  plat::DWORD delay = plat::GetNextTimerDelay();
  if (delay == plat::INFINITE) {
    timer_.stop();
    return;
  }
  int ms = plat::VirtualClock::Installed() ? kVirtualClockPollMs
                                           : static_cast<int>(std::min(delay, kLongestTimerWaitMs));
  timer_.start(ms);
}

void TMessageLoopAdapter::RequestEnd(int exitCode) {
  if (!endRequested_) exitCode_ = exitCode;
  endRequested_ = true;
  QCoreApplication::exit(exitCode_);
}

int TMessageLoopAdapter::RunMainLoop() {
  if (endRequested_) return exitCode_;
  int code = QCoreApplication::exec();
  return endRequested_ ? exitCode_ : code;
}

void TMessageLoopAdapter::ProcessEvents(plat::DWORD maxWaitMs, plat::DWORD wakeMask) {
  constexpr plat::DWORD kToolkitKinds = plat::QS_INPUT | plat::QS_PAINT | plat::QS_TIMER | plat::QS_HOTKEY |
                                        plat::QS_POSTMESSAGE | plat::QS_ALLPOSTMESSAGE;
  if (!(wakeMask & kToolkitKinds)) {
    // A wait for sent messages only: none of Qt's input, paint or timers run meanwhile.
    pollfd p{plat::GetMessageWakeFd(), POLLIN, 0};
    poll(&p, 1, maxWaitMs == plat::INFINITE ? -1 : static_cast<int>(maxWaitMs));
    plat::ResetMessageWake();
    return;
  }
  QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents;
  if (!(wakeMask & plat::QS_INPUT)) flags |= QEventLoop::ExcludeUserInputEvents;
  waitLevels_.push_back(QThread::currentThread()->loopLevel());
  if (maxWaitMs == 0) {
    QCoreApplication::processEvents(flags);
  } else {
    QTimer bound;
    if (maxWaitMs != plat::INFINITE) {
      bound.setSingleShot(true);
      bound.start(static_cast<int>(std::min<plat::DWORD>(maxWaitMs, INT32_MAX)));
    }
    QCoreApplication::processEvents(flags | QEventLoop::WaitForMoreEvents);
  }
  waitLevels_.pop_back();
  ArmTimer();
}

void ProcessMessages() {
  QCoreApplication::processEvents();
  if (auto* a = TMessageLoopAdapter::Instance()) a->Drain();
}

bool EndRequested() {
  auto* a = TMessageLoopAdapter::Instance();
  return a && a->EndRequested();
}
