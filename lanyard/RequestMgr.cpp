#include "lanyard/RequestMgr.h"

#include <exception>

#include "lanyard/LayerServices.h"
#include "platform/clock.h"
#include "scrivener/TraceManager.h"

CRequestMgr& CRequestMgr::Instance() {
  // Lives until the process ends: reactor threads may still scan while statics go away.
  static CRequestMgr* const instance = new CRequestMgr();
  return *instance;
}

CRequestMgr::CRequestMgr() { plat::InitializeCriticalSection(&lock_); }

CRequestMgr::~CRequestMgr() {
  Clear();
  plat::DeleteCriticalSection(&lock_);
}

CRequestMgr::Walk::Walk(CRequestMgr& m) : mgr(m) { ++mgr.walking_; }

CRequestMgr::Walk::~Walk() {
  if (--mgr.walking_ == 0) mgr.Sweep();
}

void CRequestMgr::Sweep() {
  if (ended_ == 0) return;
  pending_.remove(nullptr);
  ended_ = 0;
}

void CRequestMgr::Finish(std::list<CRequest*>::iterator it) {
  CRequest* request = *it;
  *it = nullptr;
  ++ended_;
  // A request whose resend callback runs is deleted by the scan once the callback returns.
  if (!request->busy_) delete request;
}

template <class F>
void CRequestMgr::Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    CTraceManager::Instance()->Trace(3, "CRequestMgr: %s threw: %s\n", what, e.what());
  } catch (...) {
    CTraceManager::Instance()->Trace(3, "CRequestMgr: %s threw\n", what);
  }
}

void CRequestMgr::Add(CRequest* request) {
  if (request == nullptr) return;
  plat::CritSecLock guard(lock_);
  if (request->sent_) return;
  request->sent_ = true;
  if (request->oneWay_) {
    // Sent once and never matched.
    delete request;
    return;
  }
  pending_.push_back(request);
}

void CRequestMgr::Scan() {
  plat::CritSecLock guard(lock_);
  Walk walk(*this);
  const int64_t now = plat::GetUnixTime();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    CRequest* request = *it;
    if (request == nullptr || request->ended_) continue;
    if (now - request->lastSendTime_ < kResendAfterSeconds) continue;
    if (request->resendCount_ >= kMaxResends) {
      request->ended_ = true;
      Guarded("OnRequestRetryTimeOut", [&] { request->OnRequestRetryTimeOut(); });
      Finish(it);
      continue;
    }
    request->busy_ = true;
    Guarded("Resend", [&] { request->OnRequestTimeOut(); });
    request->busy_ = false;
    // Ended during the callback (removed, failed, answered).
    if (request->ended_) {
      if (*it == request) {
        Finish(it);
      } else {
        delete request;
      }
    }
  }
}

bool CRequestMgr::Match(const CCommFrame& frame) {
  // The session pool sees every frame first, outside this lock: it sends under its own lock.
  if (IReplyHook* hook = CLayerServices::ReplyHook()) Guarded("reply hook", [&] { hook->OnReply(frame); });
  plat::CritSecLock guard(lock_);
  Walk walk(*this);
  const uint16_t code = frame.GetCmdCode();
  const uint32_t serial = frame.GetFrameSerial();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    CRequest* request = *it;
    if (request == nullptr || request->ended_) continue;
    if (request->expected_ != code || !request->isSameSerialNumber(serial)) continue;
    request->ended_ = true;
    Guarded("HandleRsp", [&] { request->OnResponse(&frame); });
    Finish(it);
    return true;
  }
  return false;
}

void CRequestMgr::FailAll() {
  plat::CritSecLock guard(lock_);
  Walk walk(*this);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    CRequest* request = *it;
    if (request == nullptr || request->ended_) continue;
    if (request->reSendInfo_.sendKind == tagReSendInfo::kToPeer) continue;
    request->ended_ = true;
    Guarded("OnRequestRetryTimeOut", [&] { request->OnRequestRetryTimeOut(); });
    Finish(it);
  }
}

bool CRequestMgr::Remove(uint32_t serial) {
  plat::CritSecLock guard(lock_);
  Walk walk(*this);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    CRequest* request = *it;
    if (request == nullptr || request->ended_ || !request->isSameSerialNumber(serial)) continue;
    request->ended_ = true;
    Finish(it);
    return true;
  }
  return false;
}

void CRequestMgr::CancelAll() {
  plat::CritSecLock guard(lock_);
  Walk walk(*this);
  for (CRequest* request : pending_) {
    if (request == nullptr || request->ended_) continue;
    if (request->waitEvent_ || request->m_nStackFlag != nullptr) request->Cancel_Async();
  }
}

int CRequestMgr::Withdraw(const RSPTYPE* slot, const plat::HANDLE* waitEvent) {
  plat::CritSecLock guard(lock_);
  int found = 0;
  // Requests whose reply is being handled right now count too: they are still in the list.
  for (CRequest* request : pending_) {
    if (request == nullptr) continue;
    bool hit = false;
    if (slot != nullptr && request->m_nStackFlag == slot) {
      request->m_nStackFlag = nullptr;
      hit = true;
    }
    if (waitEvent != nullptr && *waitEvent && request->waitEvent_ == *waitEvent) {
      request->waitEvent_.reset();
      hit = true;
    }
    if (hit) ++found;
  }
  return found;
}

size_t CRequestMgr::PendingCount() {
  plat::CritSecLock guard(lock_);
  size_t n = 0;
  for (CRequest* request : pending_) {
    if (request != nullptr && !request->ended_) ++n;
  }
  return n;
}

void CRequestMgr::Clear() {
  plat::CritSecLock guard(lock_);
  Walk walk(*this);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    CRequest* request = *it;
    if (request == nullptr || request->ended_) continue;
    request->ended_ = true;
    Finish(it);
  }
}
