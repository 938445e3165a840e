#pragma once
// The GUI thread's platform message queue inside Qt's event loop.
//
// The platform's wake-up descriptor is watched by a socket notifier; when it fires in a
// loop of Qt's own (the main loop, a dialog's or a menu's exec) the queue is drained there,
// and when the innermost loop is a platform wait (GetMessage, WaitMessage,
// MsgWaitForMultipleObjects with a Qt loop handed the thread) the notifier only ends that
// hand-over and the wait takes its own messages. A WM_QUIT seen while draining ends every
// Qt loop and marks the end of the program as requested.
#include <QObject>
#include <QTimer>
#include <vector>

#include "platform/message.h"

class QSocketNotifier;

class TMessageLoopAdapter : public QObject, public plat::MessageLoopHook {
 public:
  // Hooks the calling thread (the GUI thread; a QApplication exists).
  explicit TMessageLoopAdapter(QObject* parent = nullptr);
  ~TMessageLoopAdapter() override;

  void ProcessEvents(plat::DWORD maxWaitMs, plat::DWORD wakeMask) override;

  // The adapter of the running program, or null.
  static TMessageLoopAdapter* Instance();
  // True once WM_QUIT was drained or RequestEnd was called.
  bool EndRequested() const { return endRequested_; }
  int ExitCode() const { return exitCode_; }
  // Ends every Qt loop now; a main loop not yet entered is skipped by RunMainLoop.
  void RequestEnd(int exitCode);
  // The main loop, unless the end was requested before it began.
  int RunMainLoop();
  // Drains the platform queue now (also what the notifier and the timers do).
  void Drain();

  // Counters for tests and benchmarks.
  int drains() const { return drains_; }

 private:
  void OnWake();
  // The innermost loop running is a platform wait's hand-over (no Qt loop opened since).
  bool InPlatformWait() const;
  void ArmTimer();

  QSocketNotifier* notifier_ = nullptr;
  QTimer timer_;                 // the platform's next due timer
  std::vector<int> waitLevels_;  // QThread::loopLevel at each ProcessEvents on the stack
  bool endRequested_ = false;
  int exitCode_ = 0;
  int drains_ = 0;
};

// "Process pending messages": Qt's pending events, then the platform queue.
void ProcessMessages();
// True once the end of the program was requested: modal windows close at once.
bool EndRequested();
