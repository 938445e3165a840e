/*
 * Runs one query against several servers and follows each session until its replies are in. Tick
 * sends an init request, and HandInitSessionRsp turns the answer into the server list and marks
 * the pool ready. Start queues a session; ProcessPendingInfo collects the requests of waiting
 * sessions under the lock and hands them to Send, which works outside it. OnReply crosses off what
 * a session waits on and moves a stepwise session's position, which QueryNext then uses for the
 * next request. The order matters: QueryNext repeats the same position until OnReply has seen the
 * reply.
 */
#include "lanyard/MultiQuerySessionPool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>

#include "IMCommon/CommFrame.h"
#include "lanyard/AddressInfo.h"
#include "lanyard/RequestMgr.h"
#include "platform/clock.h"
#include "scrivener/TraceManager.h"

namespace {

CTraceManager* Log() { return CTraceManager::Instance(); }

// The two query values travel low byte first, unlike every other integer of a frame.
bool AddLowFirst(CCommFrame& f, uint16_t type, uint16_t value) {
  // 0x1234 travels as 34 12, and the default step of 10 as 0A 00.
  const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF),
                                  static_cast<unsigned char>(value >> 8)};
  return f.AddAttribute(type, bytes, 2);
}

bool AddPosition(CCommFrame& f, uint16_t start, uint16_t step) {
  return AddLowFirst(f, CMultiQuerySessionPool::kAttrPosition, start) &&
         AddLowFirst(f, CMultiQuerySessionPool::kAttrCount, step);
}

}  // namespace

// Guarded by the pool's lock once it is in sessions_. There is no destructor to free `request`, so
// whoever drops a session that was not sent must delete the request first.
struct CMultiQuerySessionPool::Session {
  // A reply must match both fields; the serial number alone is also what EndSession uses to
  // withdraw the request.
  struct Wait {
    uint32_t serial;
    uint16_t code;
  };
  int id = 0;
  std::vector<Wait> waits;
  // True exactly while `request` still belongs to the session; ProcessPendingInfo clears both in
  // one locked step.
  bool waitingToSend = true;
  // The caller's request until its first send; the request manager has it from then on.
  CRequest* request = nullptr;
  // The query as the caller built it. Every later request is a copy of it with the current
  // position, never the frame of a request that is gone with its reply.
  std::unique_ptr<CCommFrame> query;
  COMM_CONST::_cmd_code expected{};
  CResponseHander* owner = nullptr;
  unsigned long userData = 0;
  bool oneWay = false;
  int64_t created = 0;
  bool async = false;
  // Position of the block to ask for next, and the block size. Asynchronous sessions leave both
  // unused.
  uint16_t start = 0;
  uint16_t step = kDefaultStep;
  // Index into m_vecSurportingRcs for a stepwise session; stays -1 for an asynchronous one.
  int serverIndex = -1;
  bool finished = false;
};

CMultiQuerySessionPool& CMultiQuerySessionPool::Instance() {
  // Lives until the process ends: the reactor's threads may still tick while statics go away.
  static CMultiQuerySessionPool* const pool = [] {
    auto* p = new CMultiQuerySessionPool();
    // The hook is set after construction, so no reply can reach a half-built pool through it.
    CLayerServices::SetReplyHook(p);
    return p;
  }();
  return *pool;
}

CMultiQuerySessionPool::CMultiQuerySessionPool() { plat::InitializeCriticalSection(&lock_); }

CMultiQuerySessionPool::~CMultiQuerySessionPool() {
  // Another pool may have become the hook since; that one must stay in place.
  if (CLayerServices::ReplyHook() == this) CLayerServices::SetReplyHook(nullptr);
  // Sessions already sent hold a null request here, and deleting null does nothing.
  for (auto& s : sessions_) DeleteUnsent(s->request);
  sessions_.clear();
  plat::DeleteCriticalSection(&lock_);
}

void CMultiQuerySessionPool::DeleteUnsent(CRequest* request) { delete request; }

// Call with the lock held. The pointer is good only until the lock is released, since EndSession
// may erase the session afterwards.
CMultiQuerySessionPool::Session* CMultiQuerySessionPool::Find(int sessionId) {
  for (auto& s : sessions_) {
    if (s->id == sessionId) return s.get();
  }
  return nullptr;
}

// Moves the pool from idle to init-sent and back until a list arrives; once ready, a tick does
// nothing. With an init sent at second 100, a tick at 120 still waits, one at 121 returns to idle,
// and the tick after that asks again.
void CMultiQuerySessionPool::Tick() {
  bool sendInit = false;
  {
    plat::CritSecLock g(lock_);
    const int64_t now = plat::GetUnixTime();
    if (state_ == kIdle) {
      state_ = kInitSent;
      initSentAt_ = now;
      sendInit = true;
    } else if (state_ == kInitSent && now - initSentAt_ > kInitWaitSeconds) {
      state_ = kIdle;
    }
  }
  if (!sendInit) return;
  // Neither resent nor matched: the next tick after the wait asks again.
  CCommFrame init(COMM_CONST::QUERY_SESSION_REQ, static_cast<uint32_t>(GetSerialNumber()));
  init.AddU8Attribute(kAttrSessionKind, 2);
  uint32_t length = 0;
  const unsigned char* bytes = init.GetFrameBuffer(length);
  // Without a link nothing leaves, but the state already counts as init-sent, so the next attempt
  // comes after the wait.
  if (IServerLink* link = CLayerServices::ServerLink()) link->Send(bytes, length);
  // Sessions queued so far leave now instead of waiting for the list. Unless the answer has
  // already come, an asynchronous one therefore goes to the current server alone.
  ProcessPendingInfo();
}

void CMultiQuerySessionPool::HandInitSessionRsp(const CCommFrame& frame) {
  Log()->Trace(0, "CMultiQuerySessionPool::HandInitSessionRsp\n");
  uint32_t status = 0;
  // A reply without a status attribute is taken as accepted.
  if (frame.GetU32Attribute(COMM_CONST::RET_STATUS, status) && status != 0) {
    // A refusal is no list: the init request is asked again after the wait.
    Log()->Trace(3, "CMultiQuerySessionPool::HandInitSessionRsp refused, status %u\n", status);
    return;
  }
  {
    plat::CritSecLock g(lock_);
    CCommFrame::Cursor cursor;
    const unsigned char* value = nullptr;
    uint32_t length = 0;
    while (frame.NextAttributeByType(kAttrServer, cursor, value, length)) {
      address_info server;
      size_t used = 0;
      // An entry must decode and use up its whole length; a bad one is skipped and the others
      // still count.
      if (!server.Decode(value, length, &used) || used != length) {
        Log()->Trace(0, "HandInitSessionRsp Get Atrribute failed\n");
        continue;
      }
      // Nowhere to send a query to.
      if (server.addr == 0 || server.addr == 0xFFFFFFFFu) continue;
      // A server listed twice would be asked twice by an asynchronous session and walked twice by
      // a stepwise one. The search also covers servers from earlier replies, as the list is not
      // cleared.
      if (std::find(m_vecSurportingRcs.begin(), m_vecSurportingRcs.end(), server.addr) !=
          m_vecSurportingRcs.end()) {
        continue;
      }
      if (m_vecSurportingRcs.size() >= kMaxSupportingServers) {
        Log()->Trace(3, "HandInitSessionRsp more than %zu servers, the rest is ignored\n",
                     kMaxSupportingServers);
        break;
      }
      m_vecSurportingRcs.push_back(server.addr);
    }
    // Ready even when no usable server was found; sessions then still reach the current server.
    state_ = kReady;
  }
  ProcessPendingInfo();
}

// Call with the lock held. The position goes into the copy, so `query` stays without one and can
// serve for the next block. Null means that nothing was built to send.
CRequest* CMultiQuerySessionPool::NewRequest(Session& s, bool withPosition) {
  auto* frame = new (std::nothrow) CCommFrame(*s.query);
  if (frame == nullptr) return nullptr;
  // A serial number of its own lets the replies of several servers be told apart.
  frame->SetFrameSerial(static_cast<uint32_t>(GetSerialNumber()));
  if (withPosition && !AddPosition(*frame, s.start, s.step)) {
    delete frame;
    return nullptr;
  }
  CRequest* request = CRequest::BuildRequest(frame, s.expected, s.owner, s.userData, s.oneWay);
  // Noted before the request is sent, so that even a very quick reply finds its entry.
  if (request != nullptr) s.waits.push_back({frame->GetFrameSerial(), static_cast<uint16_t>(s.expected)});
  return request;
}

void CMultiQuerySessionPool::ProcessPendingInfo() {
  Log()->Trace(0, "CMultiQuerySessionPool:ProcessPendingInfo\n");
  ISystemInfo* info = CLayerServices::SystemInfo();
  // 0 when the current server is unknown. The list holds no 0, so then no server is skipped below.
  const uint32_t current = info != nullptr ? info->GetLocation().serverAddr : 0;
  std::vector<Outgoing> out;
  {
    plat::CritSecLock g(lock_);
    for (auto& s : sessions_) {
      if (!s->waitingToSend) continue;
      CRequest* first = s->request;
      // Taking the request and clearing the flag under one lock keeps two threads running this at
      // once from sending the session twice.
      s->request = nullptr;
      s->waitingToSend = false;
      if (first == nullptr) continue;
      if (s->async) {
        // The serial number is read now because the request may be gone once it is sent.
        out.push_back({s->id, first, static_cast<uint32_t>(GetReqFrmID(first)), true, 0});
        // Each server gets a request and a frame of its own; the current server is asked once,
        // also when it is on the list.
        for (uint32_t server : m_vecSurportingRcs) {
          if (server == current) continue;
          if (CRequest* copy = NewRequest(*s, false))
            out.push_back({s->id, copy, static_cast<uint32_t>(GetReqFrmID(copy)), false, server});
        }
      } else {
        // Start copied the query before this, so later requests do not inherit this first
        // position.
        AddPosition(*first->GetFrame(), 0, s->step);
        out.push_back({s->id, first, static_cast<uint32_t>(GetReqFrmID(first)), true, 0});
      }
    }
  }
  Send(out);
}

// Call without the lock. After the first loop the requests belong to the request manager, so the
// second part uses just the saved session ids and serial numbers.
void CMultiQuerySessionPool::Send(std::vector<Outgoing>& out) {
  for (Outgoing& o : out) {
    if (o.toCurrent) {
      o.request->SendToRc();
    } else {
      // The address is already in network order; the port constant is not.
      address_info server(o.serverAddr, htons(kServerPort));
      o.request->SendToOtherRc(server);
    }
  }
  // A session ended while its requests were on their way: withdraw them now that they are pending.
  std::vector<uint32_t> orphans;
  {
    plat::CritSecLock g(lock_);
    for (const Outgoing& o : out) {
      if (Find(o.sessionId) == nullptr) orphans.push_back(o.serial);
    }
  }
  for (uint32_t serial : orphans) CRequestMgr::Instance().Remove(serial);
}

// Fills the session completely before publishing it under the lock. The caller's frame is copied
// first, since the original goes away with its request.
int CMultiQuerySessionPool::Start(CRequest* request, bool async, int step) {
  CCommFrame* frame = GetRequestInnerFrame(request);
  if (frame == nullptr) return -1;
  auto s = std::make_unique<Session>();
  s->query.reset(new CCommFrame(*frame));
  s->async = async;
  s->request = request;
  s->expected = request->GetExpectedCode();
  s->owner = request->GetOwner();
  s->userData = request->GetUserData();
  s->oneWay = request->IsOneWay();
  if (!async) {
    // The count travels in 16 bits, and a block of nothing would never move on.
    s->step = step > 0 ? static_cast<uint16_t>(std::min(step, 0xFFFF)) : kDefaultStep;
    s->start = 0;
    s->serverIndex = 0;
  }
  s->waits.push_back({frame->GetFrameSerial(), static_cast<uint16_t>(s->expected)});
  s->id = ++sessionCounter_;
  s->created = plat::GetUnixTime();
  // Saved here because `s` is empty after the move below.
  const int id = s->id;
  bool ready = false;
  {
    plat::CritSecLock g(lock_);
    sessions_.push_back(std::move(s));
    ready = state_ == kReady;
  }
  // When the pool is not ready, the session stays queued until Tick or HandInitSessionRsp sends
  // it.
  if (ready) ProcessPendingInfo();
  return id;
}

int CMultiQuerySessionPool::StartAsyncSession(CRequest* request) {
  try {
    if (request == nullptr) return -1;
    if (request->m_nStackFlag != nullptr) {
      Log()->Trace(1, "******Error StartAsyncSession cann not accept the request of m_nStackFlag != 0\n");
      return -1;
    }
    // The step of 0 is not read for an asynchronous session.
    return Start(request, true, 0);
  } catch (...) {
    Log()->Trace(3, "CMultiQuerySessionPool::StartAsyncSession failed\n");
    return -1;
  }
}

int CMultiQuerySessionPool::StartSyncSession(CRequest* request, int step) {
  try {
    return Start(request, false, step);
  } catch (...) {
    Log()->Trace(3, "CMultiQuerySessionPool::StartSyncSession failed\n");
    return -1;
  }
}

// Gives the frame to the first session waiting on its code and serial number. For an asynchronous
// session that just removes the wait; for a stepwise one it also sets what QueryNext asks for.
void CMultiQuerySessionPool::OnReply(const CCommFrame& frame) {
  plat::CritSecLock g(lock_);
  const uint32_t serial = frame.GetFrameSerial();
  const uint16_t code = frame.GetCmdCode();
  for (auto& s : sessions_) {
    // Nothing can answer a request that has not left yet.
    if (s->waitingToSend) continue;
    // The request manager matches by code and serial number; a session sees what it would.
    auto hit = std::find_if(s->waits.begin(), s->waits.end(),
                            [&](const Session::Wait& w) { return w.serial == serial && w.code == code; });
    if (hit == s->waits.end()) continue;
    // Erased first, so a repeated copy of the same reply cannot advance the position twice.
    s->waits.erase(hit);
    if (s->async || s->finished) return;
    const unsigned char* value = nullptr;
    uint32_t length = 0;
    // The attribute's presence is the signal; its value is not looked at.
    bool noMore = frame.GetAttributeByType(kAttrNoMore, value, length);
    // A position past what 16 bits can ask for ends this server's results too.
    const uint32_t next = uint32_t{s->start} + s->step;
    // Start 65530 with step 10 gives 65540, past 65535. The cast below wraps that to 4, which the
    // noMore branch then replaces with 0.
    if (next > 0xFFFF) noMore = true;
    s->start = static_cast<uint16_t>(next);
    if (noMore) {
      ++s->serverIndex;
      s->start = 0;
      // With two servers listed, moving from index 1 to 2 finishes the session.
      if (static_cast<size_t>(s->serverIndex) >= m_vecSurportingRcs.size()) s->finished = true;
    }
    return;
  }
}

int CMultiQuerySessionPool::QueryNext(int sessionId) {
  try {
    std::vector<Outgoing> out;
    {
      plat::CritSecLock g(lock_);
      Session* s = Find(sessionId);
      if (s == nullptr) return -1;
      if (s->finished) return 0;
      if (s->waitingToSend) {
        // The first block has not been asked for yet.
        Log()->Trace(3, "MultiQuerySessionPool::QueryNext session %d not sent yet\n", sessionId);
        return -1;
      }
      // Also turns away asynchronous sessions: their -1 becomes 0xFFFFFFFF when unsigned, beyond
      // any list.
      if (static_cast<uint32_t>(s->serverIndex) >= m_vecSurportingRcs.size()) {
        Log()->Trace(3,
                     "Error occur of MultiQuerySessionPool::QueryNext nSyncQueryIngServerIndex > "
                     "m_vecSurportingRcs.size()\n");
        return -1;
      }
      CRequest* request = NewRequest(*s, true);
      if (request == nullptr) {
        Log()->Trace(3, "CMultiQuerySessionPool::ProcessPendingInfo Invalid Request Cann't get the frame\n");
        return -1;
      }
      out.push_back({s->id, request, static_cast<uint32_t>(GetReqFrmID(request)), false,
                     m_vecSurportingRcs[s->serverIndex]});
    }
    Send(out);
    return 1;
  } catch (...) {
    return -1;
  }
}

// Erases the session before removing its requests. If Send is just then passing them on, its later
// check finds the session gone and withdraws them, whichever side comes first.
void CMultiQuerySessionPool::EndSession(int sessionId) {
  std::vector<uint32_t> serials;
  {
    plat::CritSecLock g(lock_);
    auto it =
        std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id == sessionId; });
    if (it == sessions_.end()) return;
    Session& s = **it;
    if (s.waitingToSend) {
      // Never sent: nothing is pending under its serial number.
      DeleteUnsent(s.request);
      s.request = nullptr;
    } else {
      for (const Session::Wait& w : s.waits) serials.push_back(w.serial);
    }
    sessions_.erase(it);
  }
  for (uint32_t serial : serials) CRequestMgr::Instance().Remove(serial);
}

int CMultiQuerySessionPool::State() {
  plat::CritSecLock g(lock_);
  return state_;
}

// Returns a copy, so the caller can walk it without the lock while the list grows.
std::vector<uint32_t> CMultiQuerySessionPool::SupportingServers() {
  plat::CritSecLock g(lock_);
  return m_vecSurportingRcs;
}

size_t CMultiQuerySessionPool::SessionCount() {
  plat::CritSecLock g(lock_);
  return sessions_.size();
}

std::vector<uint32_t> CMultiQuerySessionPool::PendingSerials(int sessionId) {
  plat::CritSecLock g(lock_);
  std::vector<uint32_t> out;
  if (Session* s = Find(sessionId)) {
    for (const Session::Wait& w : s->waits) out.push_back(w.serial);
  }
  return out;
}

// False for an unknown session as well as a running one. Asynchronous sessions do not become
// finished, as OnReply returns before that step.
bool CMultiQuerySessionPool::IsFinished(int sessionId) {
  plat::CritSecLock g(lock_);
  Session* s = Find(sessionId);
  return s != nullptr && s->finished;
}
