#pragma once
// The event loop of the communication layer. The read loop (on the thread that calls
// run_event_loop) watches the registered sockets for input, a second thread waits for sockets
// to become writable (each such registration fires once), and a third thread ticks every
// 100 ms and runs the periodic timers. Every call into a registered object happens under one
// dispatch lock, so the transports, links and tunnels never run on two threads at once; a timer
// may ask to be called outside it (NeedsDispatchLock).
//
// Registrations may be added and removed from any thread, also from inside a call; they take
// effect at the next turn of the loop that serves them. The reactor owns a registration object
// from registration on and deletes it after its removal.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"

// A socket registration for input or for write readiness.
class CReactorHandler {
 public:
  CReactorHandler() = default;
  virtual ~CReactorHandler() = default;
  CReactorHandler(const CReactorHandler&) = delete;
  CReactorHandler& operator=(const CReactorHandler&) = delete;

  // The socket is readable; a negative result removes the read registration.
  virtual int handle_input(plat::SOCKET s) { return 0; }
  // The socket is writable.
  virtual int handle_output(plat::SOCKET s) { return 0; }
  // The read registration is being removed.
  virtual void handle_close(plat::SOCKET s) {}
  // Tells the target that this object is (null: no longer) registered for reading / writing,
  // so that it can remove its own registration later.
  virtual void read_note(CReactorHandler* registration) {}
  virtual void write_note(CReactorHandler* registration) {}

  // Set by the reactor's unregister; a removed object is not called any more.
  bool IsRemoved() const { return removed_.load(std::memory_order_acquire); }
  void SetRemoved() { removed_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> removed_{false};
};

// A periodic timer registration.
class CTimerHandler {
 public:
  CTimerHandler() = default;
  virtual ~CTimerHandler() = default;
  CTimerHandler(const CTimerHandler&) = delete;
  CTimerHandler& operator=(const CTimerHandler&) = delete;

  // Called every `ticks` ticks of 100 ms with that number.
  virtual int handle_timeout(int ticks) { return 0; }
  // False for a timer that takes the dispatch lock itself, only around what needs it (a timer
  // that also runs work with no need for it, such as the request manager's scan).
  virtual bool NeedsDispatchLock() const { return true; }

  bool IsRemoved() const { return removed_.load(std::memory_order_acquire); }
  void SetRemoved() { removed_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> removed_{false};
};

class CReactor {
 public:
  static constexpr unsigned kMaxWatched = 64;       // sockets per set; later ones wait
  static constexpr plat::DWORD kSelectMs = 500;     // socket wait of one turn
  static constexpr plat::DWORD kIdleSleepMs = 200;  // turn without any read registration
  static constexpr plat::DWORD kTickMs = 100;       // timer tick

  CReactor();
  ~CReactor();
  CReactor(const CReactor&) = delete;
  CReactor& operator=(const CReactor&) = delete;

  // `bIsFDConnect` true registers for write readiness (one call), false for input.
  // False for an invalid socket or a null object (the object is then not taken).
  bool register_comm_handler(plat::SOCKET s, CReactorHandler* handler, bool bIsFDConnect);
  void unregister_comm_handler(plat::SOCKET s, CReactorHandler* handler, bool bIsFDConnect);
  // Period in milliseconds, run every period/100 whole ticks (every tick below 100 ms).
  bool register_timer_handler(CTimerHandler* timer, int periodMs);
  void unregister_timer_handler(CTimerHandler* timer);

  // Runs the read loop on the calling thread until end_event_loop; starts and ends the write
  // and timer threads.
  void run_event_loop();
  // Stops the loops: the write and timer threads have ended when it returns, the read loop
  // returns within one socket wait. Called from inside a registered object (on one of the
  // reactor's threads) it only signals the stop; the destructor then waits for the threads.
  void end_event_loop();

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // The dispatch lock, for code that must not run beside the registered objects.
  plat::CRITICAL_SECTION& DispatchLock() { return dispatchLock_; }

 private:
  struct Pair {
    plat::SOCKET s;
    CReactorHandler* handler;
    uint64_t identity;  // of the socket when registered: a closed or reused number differs
  };
  struct Timer {
    CTimerHandler* timer;
    int period;
    int counter;
  };

  void MergeReads();
  void WriteLoop();
  void TimerLoop();
  bool IsStale(const Pair& p) const;
  // Drops read registrations whose socket is closed; true when one was dropped.
  bool DropStaleReads();
  // Waits for the write and timer threads and drops their handles.
  void JoinThreads();

  plat::CRITICAL_SECTION readMutex_, writeMutex_, timerMutex_, dispatchLock_;
  std::atomic<bool> running_{false};
  std::vector<Pair> activeReads_, activeWrites_;
  std::vector<Timer> activeTimers_;
  std::vector<Pair> pendingReadAdds_, pendingReadRemovals_, pendingWriteAdds_, pendingWriteRemovals_;
  std::vector<Timer> pendingTimerAdds_;
  std::vector<CTimerHandler*> pendingTimerRemovals_;
  std::vector<CReactorHandler*> retired_;  // left registered when the read loop ended
  plat::HANDLE timerStop_, writeStop_, writeWake_;
  plat::CRITICAL_SECTION threadsMutex_;  // the two handles below and the stop events: a start against an end
  plat::HANDLE timerThread_, writeThread_;
  std::atomic<plat::DWORD> readThreadId_{0}, timerThreadId_{0}, writeThreadId_{0};
};
