#pragma once
// The update thread: waits for the reader's hand-over ("PaperEventDead"), makes sure the reader
// has ended, applies the update list, starts the reader again and asks the program to quit. An
// update another applier has applied already leaves a running reader alone.
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace freshet {

inline constexpr const char* kPaperEventName = "PaperEventDead";

// What the thread shares with the main window; the thread holds its own reference, so the
// window may go before a thread that did not stop in time.
struct TUpdateContext {
  std::string programDir;
  plat::HANDLE paperEventDead;  // the hand-over
  plat::HANDLE stopEvent;       // manual-reset: the program ends
  std::function<void()> quit;   // posts the quit message to the main window
};

class TMyThread {
 public:
  explicit TMyThread(std::shared_ptr<TUpdateContext> context);
  // Starts Execute on a platform thread; the handle is signalled when it ends.
  plat::HANDLE Start();
  // Asks the thread to stop and waits up to `ms` for it.
  static bool Stop(const std::shared_ptr<TUpdateContext>& context, const plat::HANDLE& thread, unsigned ms);

  void Execute();

 private:
  // A pause that a stop request cuts short; false then.
  bool Pause(unsigned ms) const;
  // Up to five looks 500 ms apart while the reader runs, then it is ended.
  bool WaitForReaderEnd() const;
  void StartReaderUnlessRunning() const;
  // After a short pause, asks the program to quit.
  void Quit() const;

  std::shared_ptr<TUpdateContext> context_;
};

}  // namespace freshet
