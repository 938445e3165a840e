#pragma once
// The dispatcher: one queue for every frame the layer receives and does not consume itself, and
// one thread that takes them out in arrival order, inflates compressed frames, completes the
// matching pending request and hands every other frame to the agents registered for its code.
// With a window registered, each frame is carried to that window's thread (message 11111), so
// that reply and event handlers run there, one frame at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "IMCommon/Locks.h"
#include "lanyard/export.h"
#include "platform/message.h"
#include "platform/sync.h"

class CRequest;

// Receiver of frames, registered for one code or an inclusive range of codes.
class LANYARD_API CDispatchAgent {
 public:
  // `frame` holds the frame's `length` bytes, valid only during the call; `context` is null.
  virtual int handle_input(const char* frame, uint32_t length, void* context) = 0;
  virtual ~CDispatchAgent() = default;
};

class CFrameDispatcher {
 public:
  // DispatchFrameMessage: wParam the dispatcher, lParam the CCommFrame*; the procedure returns 1.
  static constexpr plat::UINT kDispatchFrameMessage = 11111;
  // The same for a request manager's event: wParam the dispatcher, lParam the queued item.
  static constexpr plat::UINT kDispatchRequestEventMessage = 11119;
  // Frames the queue holds at most; a frame beyond is dropped.
  static constexpr size_t kMaxQueued = 65535;
  static constexpr size_t kStackSize = 30000;
  static constexpr int kPriorityKind = 3;
  // How long Stop waits for the thread (serving sent messages meanwhile).
  static constexpr plat::DWORD kStopWaitMs = 2000;

  static CFrameDispatcher& Instance();

  // Appends a frame; the queue owns it from now on (also when it is dropped: false).
  bool Post(CCommFrame* frame);
  // Appends a request manager's event (CRequestMgr::Event): its owner callback runs where the
  // frames are delivered, in order with them. False when the queue is full (nothing queued).
  bool PostRequestEvent(CRequest* request, int event);

  void RegisterCode(unsigned code, CDispatchAgent* agent);
  void RegisterRange(unsigned low, unsigned high, CDispatchAgent* agent);
  // Removes every entry of the agent. When it returns, the agent is called no more: a call of it
  // running on another thread has ended (one running on this thread is the caller's caller).
  void Unregister(CDispatchAgent* agent);
  // Frames are delivered on this window's thread from now on; the window's procedure is
  // replaced and the previous one keeps every other message. A null handle, or a window that no
  // longer exists, goes back to delivery on the dispatcher thread.
  bool RegisterWindow(plat::HWND window);
  plat::HWND Window();

  // Starts the dispatcher thread; false when it runs already.
  bool Start();
  // Stops it; frames still queued are not delivered and are freed. Safe on the window's thread:
  // it keeps running the messages sent to it while it waits.
  void Stop();
  bool IsRunning();

  // One frame as the thread handles it: inflated when compressed, then delivered on the
  // window's thread or here. The frame stays the caller's.
  void DispatchOne(CCommFrame& frame);
  // Delivery proper: the pending requests first, then every agent whose entry takes the code.
  // The agents are called outside the table's lock.
  void Deliver(const CCommFrame& frame);
  // Delivers, on the calling thread, what is queued now; for a dispatcher that is not running
  // (tests). Returns how many items it took.
  size_t DeliverQueued();

  size_t QueuedCount();
  size_t HandlerCount();

 private:
  class Worker;
  // A queued frame, or a request manager's event (frame null).
  struct Item {
    CCommFrame* frame = nullptr;
    CRequest* request = nullptr;
    int event = 0;
  };
  struct Entry {
    uint64_t id;
    unsigned low;
    unsigned high;  // kSingleCode: an entry for `low` alone
    CDispatchAgent* agent;
  };
  static constexpr unsigned kSingleCode = 0xFFFFFFFFu;

  CFrameDispatcher();
  ~CFrameDispatcher() = delete;

  void Register(unsigned low, unsigned high, CDispatchAgent* agent);
  bool Push(const Item& item);
  void Loop(Worker& worker);
  // False when the queue is empty; waits for an item first unless `wait` is false.
  bool Pop(Item& item, bool wait);
  // One item on this thread or the window's; frees or gives back what it holds.
  void DispatchItem(Item& item);
  void RunRequestEvent(const Item& item);
  // Frees what is queued and starts the count afresh; only while no thread pops.
  void Drain();
  static plat::LRESULT WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);

  // Queue. A plain mutex and condition: every frame passes here twice, and the platform's
  // semaphores all go through one lock that the window thread's message waits take too.
  std::mutex queueMutex_;
  std::condition_variable queueNotEmpty_;
  std::deque<Item> queue_;

  // Handlers.
  plat::CRITICAL_SECTION tableLock_;
  std::vector<Entry> table_;
  uint64_t nextId_ = 1;
  // Agents being called, and on which thread, so that Unregister can wait for them.
  struct Call {
    CDispatchAgent* agent;
    std::thread::id thread;
  };
  std::mutex callsLock_;
  std::condition_variable callEnded_;
  std::vector<Call> calls_;

  // Window and thread.
  plat::CRITICAL_SECTION stateLock_;
  plat::HWND window_;
  plat::WNDPROC previousProc_ = nullptr;
  std::unique_ptr<Worker> worker_;
};
