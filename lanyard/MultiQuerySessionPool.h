#pragma once
// Queries that several servers answer, each holding part of the results. The pool first asks the
// current server which servers support such queries (3702, answered by 3703 with a list of
// addresses), then runs a caller's query as a session: sent at once to the current server and
// every supporting server, or stepwise, one block of results at a time (2010 position, 2011
// count; 2012 in a reply: that server has nothing more), moving from one server to the next.
//
// Locking: the pool's lock guards its state and sessions and is never held while a request is
// sent or removed, because owners call QueryNext and EndSession from their reply handlers, which
// run under the request manager's lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lanyard/CommConst.h"
#include "lanyard/LayerServices.h"
#include "lanyard/Request.h"
#include "lanyard/export.h"
#include "platform/sync.h"

class CCommFrame;

// Handed out by CCommLayProxy::QueryAdvanceInterface(0).
class LANYARD_API CAbsMultiQuerySessionPool {
 public:
  // Forgets the session and withdraws its requests that still wait for a reply.
  virtual void EndSession(int sessionId) = 0;
  // Sends the request to the current server and to every supporting server. The pool takes the
  // request. -1 (and the request stays the caller's) for a request somebody waits on.
  virtual int StartAsyncSession(CRequest* request) = 0;
  // Asks for `step` results at a time, first from the current server. The pool takes the
  // request. -1 for a null request.
  virtual int StartSyncSession(CRequest* request, int step) = 0;
  // Asks for the next block: 1 sent, 0 the session has every result, -1 no such session or
  // nothing to ask (not yet sent, no server left).
  virtual int QueryNext(int sessionId) = 0;

 protected:
  CAbsMultiQuerySessionPool() = default;
  CAbsMultiQuerySessionPool(const CAbsMultiQuerySessionPool&) = default;
  CAbsMultiQuerySessionPool& operator=(const CAbsMultiQuerySessionPool&) = default;
  ~CAbsMultiQuerySessionPool() = default;
};

class CMultiQuerySessionPool : public CAbsMultiQuerySessionPool, public IReplyHook {
 public:
  enum : int { kIdle = 0, kInitSent = 1, kReady = 2 };
  static constexpr uint16_t kAttrSessionKind = 2152;
  static constexpr uint16_t kAttrServer = 2006;
  static constexpr uint16_t kAttrPosition = 2010;
  static constexpr uint16_t kAttrCount = 2011;
  static constexpr uint16_t kAttrNoMore = 2012;
  static constexpr int kDefaultStep = 10;
  // An init request unanswered for longer than this is sent again.
  static constexpr int64_t kInitWaitSeconds = 20;
  static constexpr uint16_t kServerPort = 16000;
  // A reply's list is the server's word; the pool keeps at most this many servers.
  static constexpr size_t kMaxSupportingServers = 64;

  // The process-wide pool; plugs itself in as the request manager's reply hook when created.
  static CMultiQuerySessionPool& Instance();

  CMultiQuerySessionPool();
  virtual ~CMultiQuerySessionPool();
  CMultiQuerySessionPool(const CMultiQuerySessionPool&) = delete;
  CMultiQuerySessionPool& operator=(const CMultiQuerySessionPool&) = delete;

  void EndSession(int sessionId) override;
  int StartAsyncSession(CRequest* request) override;
  int StartSyncSession(CRequest* request, int step) override;
  int QueryNext(int sessionId) override;

  // The server agent's 1000 ms tick.
  void Tick();
  // Every received frame, before the pending requests are matched.
  void OnReply(const CCommFrame& frame) override;
  // A 3703 from the server.
  void HandInitSessionRsp(const CCommFrame& frame);
  // Sends the sessions that wait to be sent.
  void ProcessPendingInfo();

  int State();
  std::vector<uint32_t> SupportingServers();
  size_t SessionCount();
  // Serial numbers a session still waits on (empty for an unknown session).
  std::vector<uint32_t> PendingSerials(int sessionId);
  bool IsFinished(int sessionId);

 private:
  struct Session;
  struct Outgoing {
    int sessionId;
    CRequest* request;
    uint32_t serial;
    bool toCurrent;
    uint32_t serverAddr;
  };

  Session* Find(int sessionId);
  // A session for the caller's request (which it takes); -1 when the request has no frame.
  int Start(CRequest* request, bool async, int step);
  // A request for the session's query under a new serial number, which the session now waits on.
  CRequest* NewRequest(Session& s, bool withPosition);
  // Sends outside the pool's lock; withdraws what belongs to a session ended meanwhile.
  void Send(std::vector<Outgoing>& out);
  // A request the pool took and never sent.
  static void DeleteUnsent(CRequest* request);

  plat::CRITICAL_SECTION lock_;
  int state_ = kIdle;
  int64_t initSentAt_ = 0;
  std::vector<uint32_t> m_vecSurportingRcs;  // network order
  std::atomic<int> sessionCounter_{0};
  std::vector<std::unique_ptr<Session>> sessions_;
};
