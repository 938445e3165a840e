#pragma once
// The request manager: every request sent and waiting for its reply, in the order of sending.
// One per process.
//
// Its lock guards the list and the requests' book-keeping only; no owner callback runs under it
// (see the locking rule in CommLayProxy.h). A reply's HandleRsp runs on the thread that delivers
// the frame, after the request has been taken out of the list. The resend and time-out callbacks
// are handed to the dispatcher's queue, so that they too run on the delivery thread, in order
// with the frames, and a callback that blocks (a modal window) never stops the reactor's timer.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "lanyard/Request.h"
#include "lanyard/export.h"
#include "platform/sync.h"

// Cancels every request that a caller waits for (handed out by the layer's facade).
class LANYARD_API CAbsRequestMgr {
 public:
  virtual void CancelAllWaited() = 0;
  virtual ~CAbsRequestMgr() = default;
};

class CRequestMgr : public CAbsRequestMgr {
 public:
  // Seconds without an answer before a request is resent, and the resends before it times out.
  static constexpr int64_t kResendAfterSeconds = 3;
  static constexpr int kMaxResends = 5;

  // What the dispatcher carries to the delivery thread for a request.
  enum class Event { kResent, kTimedOut };

  static CRequestMgr& Instance();

  // After a first send, under the lock (CRequest holds it from the send on, so that a reply
  // handled on another thread cannot overtake it): a one-way request is deleted; any other joins
  // the pending list.
  void Add(CRequest* request);
  // Every second: resends what is due, ends what has been resent five times.
  void Scan();
  // A received frame: true when it completed a pending request (its owner has handled it).
  bool Match(const CCommFrame& frame);
  // The server is lost: every pending request not sent to a peer ends with its time-out.
  void FailAll();
  // Deletes the pending request of that serial number without telling its owner.
  bool Remove(uint32_t serial);
  // Cancel_Async for every pending request with a wait event or a result variable.
  void CancelAll();
  void CancelAllWaited() override { CancelAll(); }
  // Cancel_Async for the pending request expecting `code` with that serial number.
  bool Cancel(uint16_t code, uint32_t serial);
  // Clears the result variable, the wait event and the user data of the requests that refer to
  // them; waits for a reply handler of theirs running on another thread.
  int Withdraw(const RSPTYPE* slot, const plat::HANDLE* waitEvent);
  // Ends every pending request of `owner` without telling it; waits for a callback of its
  // running on another thread. Returns how many ended.
  int RemoveOwner(const CResponseHander* owner);

  // The dispatcher's half of Event: runs the owner's callback (unless the request was removed
  // meanwhile) and lets go of the request; Discard only lets go (a queue that is dropped).
  void Deliver(CRequest* request, Event event);
  void Discard(CRequest* request);

  size_t PendingCount();
  // Ends every pending request without telling the owners (layer stop, tests).
  void Clear();

  plat::CRITICAL_SECTION& Lock() { return lock_; }

 private:
  CRequestMgr();
  ~CRequestMgr() override;

  // All under lock_.
  void End(CRequest* request, bool silent);
  void Pin(CRequest* request) { ++request->pins_; }
  // Deletes the request once it has ended and nothing refers to it any more.
  void Unpin(CRequest* request);
  void Post(CRequest* request, Event event);

  // Owner callbacks in progress, so that a caller that frees what they use can wait for them.
  struct Running {
    const CRequest* request;
    const CResponseHander* owner;
    std::thread::id thread;
  };
  void BeginCallback(const CRequest* request);
  void EndCallback(const CRequest* request);
  // Without the lock: until no callback of a request in `requests` or of `owner` runs on
  // another thread.
  void WaitForCallbacks(const std::vector<const CRequest*>& requests, const CResponseHander* owner);
  template <class F>
  static void Guarded(const char* what, F&& f);

  plat::CRITICAL_SECTION lock_;
  // Every request sent and not yet deleted: pending ones, and ended ones that a callback or a
  // queued event still uses.
  std::list<CRequest*> requests_;

  std::mutex runningLock_;
  std::condition_variable runningDone_;
  std::vector<Running> running_;
};
