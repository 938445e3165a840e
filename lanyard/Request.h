#pragma once
// Requests and replies. A service library builds a frame, wraps it in a CRequest with the reply
// code it expects and the object that handles the outcome, and sends it by one of five routes.
// The request manager keeps it until its reply is matched (by code and serial number), resends
// it while the UDP transport is active and ends it with a time-out after five resends.
#include <cstdint>
#include <ctime>

#include "IMCommon/CommFrame.h"
#include "lanyard/AddressInfo.h"
#include "lanyard/CommConst.h"
#include "lanyard/export.h"
#include "platform/sync.h"

// Result of a reply handler: 1 success, -1 an invalid or refused reply, other values the
// server's status.
using RSPTYPE = int;

// Owner of a request: receives the reply, each resend and the final time-out.
class LANYARD_API CResponseHander {
 public:
  virtual RSPTYPE HandleRsp(const CCommFrame* request, const CCommFrame* reply, unsigned long userData) = 0;
  virtual void OnRequestReSended(const CCommFrame* request) = 0;
  virtual void OnRequestRetryTimeOut(const CCommFrame* request) = 0;
  virtual ~CResponseHander() = default;
};

// How a request was first sent, so that a resend takes the same road.
struct LANYARD_API tagReSendInfo {
  enum : int32_t {
    kRelayViaCurrentServer = 0,
    kRelayViaLiaison = 1,
    kToCurrentServer = 2,
    kToPeer = 3,
    kToOtherServer = 4,
  };
  int32_t sendKind = 0;
  uint32_t addr = 0;  // network order
  uint16_t port = 0;  // network order
  char name[16] = {};
  uint32_t liaisonAddr = 0;  // zero: none
  uint16_t liaisonPort = 0;

  void SetName(const char* text);
};

class LANYARD_API CRequest {
 public:
  // A new request that owns `frame` from now on (also when null is returned: then the frame is
  // freed). Null for a null frame.
  static CRequest* BuildRequest(CCommFrame* frame, COMM_CONST::_cmd_code expected, CResponseHander* owner,
                                unsigned long userData, bool oneWay);

  // First sends. Each records the road for resends and hands the request to the request
  // manager; a one-way request is gone when the call returns. A request is sent first once:
  // later first sends do nothing.
  void SendToRc();
  void ForwardTo(unsigned long address, unsigned short port, char* name);
  void ForwardTo(unsigned long address, unsigned short port, char* name, unsigned long liaisonAddress,
                 unsigned short liaisonPort);
  void SendToPeerClient(const char* name, address_info& peer, liaison_address& liaison);
  void SendToOtherRc(address_info& server);

  // Called by the request manager. Resend runs under its lock and only sends: false when
  // nothing was sent (the TCP transport is active). The others call the owner and run on the
  // thread that delivers frames, outside every lock of the layer.
  bool Resend();
  bool OnRequestTimeOut() { return Resend(); }
  void OnRequestReSended();
  void OnRequestRetryTimeOut();
  // The owner's HandleRsp with the user data as it was when the reply was matched; the manager
  // stores the result and sets the wait event afterwards.
  RSPTYPE OnResponse(const CCommFrame* reply, unsigned long userData);

  // An auto-reset event set when the reply has been handled. The caller waits on it and closes
  // its handle; when it stops waiting before the reply, it withdraws it (WithdrawRequestWaiter).
  plat::HANDLE CreateWaitEvent();
  // Completes the request as cancelled: a reply with RET_STATUS 5 goes through the dispatcher.
  void Cancel_Async();

  bool isSameSerialNumber(unsigned long serial) const;
  bool isSameSerialNumber(const CRequest* other) const;
  bool isSameSerialNumber(const CCommFrame* frame) const;

  const CCommFrame* GetFrame() const { return frame_; }
  CCommFrame* GetFrame() { return frame_; }
  COMM_CONST::_cmd_code GetExpectedCode() const { return expected_; }
  CResponseHander* GetOwner() const { return owner_; }
  unsigned long GetUserData() const { return userData_; }
  bool IsOneWay() const { return oneWay_; }
  int GetResendCount() const { return resendCount_; }
  int64_t GetLastSendTime() const { return lastSendTime_; }
  const tagReSendInfo& GetReSendInfo() const { return reSendInfo_; }
  const plat::HANDLE& GetWaitEvent() const { return waitEvent_; }

  // Where the caller's result variable is; the reply handler's result is stored there. Set by a
  // caller that waits, before the send.
  RSPTYPE* m_nStackFlag = nullptr;

 private:
  friend class CRequestMgr;
  friend class CMultiQuerySessionPool;  // frees a request it took and never sent
  CRequest(CCommFrame* frame, COMM_CONST::_cmd_code expected, CResponseHander* owner, unsigned long userData,
           bool oneWay);
  ~CRequest();
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;

  // The skeleton of the five first sends: under the manager's lock, unless sent before, stamps
  // the time, sends by `road` and hands the request to the manager. `who` names the caller in
  // the trace of a failure.
  template <class Road>
  void FirstSend(const char* who, Road&& road);
  // Adds the sender's location (attribute 2007) unless it would not fit; `who` names the caller
  // in the trace.
  void AddSourceLocation(const char* who);
  // One copy by the recorded road.
  void SendOnce();
  void Stamp();
  void SendToCurrentServer();

  CCommFrame* frame_;
  COMM_CONST::_cmd_code expected_;
  CResponseHander* owner_;
  bool oneWay_;
  int resendCount_ = 0;
  int64_t lastSendTime_ = 0;
  unsigned long userData_;
  plat::HANDLE waitEvent_;
  tagReSendInfo reSendInfo_;

  // Book-keeping of the request manager, under its lock.
  bool sent_ = false;    // a first send happened
  bool ended_ = false;   // completed, timed out, failed or removed; no longer matched
  bool silent_ = false;  // removed: queued events reach the owner no more
  int pins_ = 0;         // callbacks running and events queued; deletion waits for them
};

// A received request and its reply, referenced, not owned. Send() answers the request's sender.
class LANYARD_API CResponse {
 public:
  CResponse(const CCommFrame& request, const CCommFrame& reply);
  bool Send();

 private:
  const CCommFrame& request_;
  const CCommFrame& reply_;
};

// The request's frame, or null.
LANYARD_API CCommFrame* GetRequestInnerFrame(CRequest* request);
// The serial number of the request's frame; 0 when there is none.
LANYARD_API unsigned long GetReqFrmID(CRequest* request);
// A new request like `request` (expected code, owner, user data, one-way flag) for a copy of its
// frame under a new serial number; the original keeps its frame and serial number. Null when the
// request has no frame.
LANYARD_API CRequest* BuildARequstFrom(CRequest* request);
// A caller that stops waiting for a reply (time-out, cancel) withdraws its result variable and
// its wait event from the request that still refers to them, so that a late reply writes to
// neither; the request's user data is cleared too (reply handlers skip a null one). A reply
// handler of that request running on another thread is waited for. Either may be null. Returns
// how many requests referred to them.
LANYARD_API int WithdrawRequestWaiter(const RSPTYPE* slot, const plat::HANDLE* waitEvent);
// Completes the pending request that expects `expected` and whose frame has that serial number
// as cancelled, as Cancel_Async does; needs no pointer to the request. False (nothing is posted)
// when no such request is pending.
LANYARD_API bool CancelRequest(COMM_CONST::_cmd_code expected, unsigned long serial);
// Ends every pending request of `owner` without calling it (a library that unloads, a handler
// that goes away); a callback of its running on another thread is waited for. Returns how many
// requests ended.
LANYARD_API int RemoveHandlerRequests(CResponseHander* owner);
