#pragma once
// The request manager: every request sent and waiting for its reply, in the order of sending.
// One per process. Its lock is re-entrant: owners may send new requests from their callbacks,
// which run under it.
#include <cstddef>
#include <cstdint>
#include <list>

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

  static CRequestMgr& Instance();

  // After a first send: a one-way request is deleted; any other joins the pending list.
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
  int Withdraw(const RSPTYPE* slot, const plat::HANDLE* waitEvent);

  size_t PendingCount();
  // Ends every pending request without telling the owners (tests, process end).
  void Clear();

  plat::CRITICAL_SECTION& Lock() { return lock_; }

 private:
  CRequestMgr();
  ~CRequestMgr() override;

  // Walks keep their iterators valid: a request that ends during a walk leaves a null node,
  // swept when the outermost walk is over.
  struct Walk {
    explicit Walk(CRequestMgr& m);
    ~Walk();
    CRequestMgr& mgr;
  };
  void Finish(std::list<CRequest*>::iterator it);
  void Sweep();
  // Runs an owner callback, keeping exceptions inside the layer.
  template <class F>
  static void Guarded(const char* what, F&& f);

  plat::CRITICAL_SECTION lock_;
  std::list<CRequest*> pending_;
  int walking_ = 0;
  size_t ended_ = 0;
};
