#include "lanyard/RequestMgr.h"

#include <algorithm>
#include <exception>

#include "lanyard/Dispatcher.h"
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

// ---- book-keeping (under lock_) ----

void CRequestMgr::End(CRequest* request, bool silent) {
  request->ended_ = true;
  request->silent_ = request->silent_ || silent;
}

void CRequestMgr::Unpin(CRequest* request) {
  if (request->pins_ > 0) --request->pins_;
  if (!request->ended_ || request->pins_ > 0) return;
  requests_.remove(request);
  delete request;
}

void CRequestMgr::Post(CRequest* request, Event event) {
  Pin(request);
  // Only the queue's own lock is taken; a full queue gives the event back at once.
  if (!CFrameDispatcher::Instance().PostRequestEvent(request, static_cast<int>(event))) Unpin(request);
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
  requests_.push_back(request);
}

void CRequestMgr::Scan() {
  plat::CritSecLock guard(lock_);
  const int64_t now = plat::GetUnixTime();
  // A copy: a request whose last event is given back at once leaves the list.
  const std::vector<CRequest*> walk(requests_.begin(), requests_.end());
  for (CRequest* request : walk) {
    if (request->ended_) continue;
    if (now - request->lastSendTime_ < kResendAfterSeconds) continue;
    if (request->resendCount_ >= kMaxResends) {
      End(request, false);
      Post(request, Event::kTimedOut);
      continue;
    }
    // Sending is no callback: it goes to the transports, which never wait for this lock.
    if (request->Resend()) Post(request, Event::kResent);
  }
}

bool CRequestMgr::Match(const CCommFrame& frame) {
  // The session pool sees every frame first, outside this lock: it sends under its own lock.
  if (IReplyHook* hook = CLayerServices::ReplyHook()) Guarded("reply hook", [&] { hook->OnReply(frame); });
  const uint16_t code = frame.GetCmdCode();
  const uint32_t serial = frame.GetFrameSerial();
  CRequest* request = nullptr;
  unsigned long userData = 0;
  {
    plat::CritSecLock guard(lock_);
    for (CRequest* r : requests_) {
      if (r->ended_ || r->expected_ != code || !r->isSameSerialNumber(serial)) continue;
      request = r;
      break;
    }
    if (request == nullptr) return false;
    End(request, false);
    Pin(request);
    userData = request->userData_;
    BeginCallback(request);
  }
  RSPTYPE result = -1;
  Guarded("HandleRsp", [&] { result = request->OnResponse(&frame, userData); });
  plat::CritSecLock guard(lock_);
  EndCallback(request);
  // The waiter may have withdrawn meanwhile: then neither is touched.
  if (request->m_nStackFlag != nullptr) *request->m_nStackFlag = result;
  if (request->waitEvent_) plat::SetEvent(request->waitEvent_);
  Unpin(request);
  return true;
}

void CRequestMgr::FailAll() {
  plat::CritSecLock guard(lock_);
  const std::vector<CRequest*> walk(requests_.begin(), requests_.end());
  for (CRequest* request : walk) {
    if (request->ended_ || request->reSendInfo_.sendKind == tagReSendInfo::kToPeer) continue;
    End(request, false);
    Post(request, Event::kTimedOut);
  }
}

bool CRequestMgr::Remove(uint32_t serial) {
  plat::CritSecLock guard(lock_);
  for (CRequest* request : requests_) {
    if (request->ended_ || !request->isSameSerialNumber(serial)) continue;
    End(request, true);
    Pin(request);
    Unpin(request);
    return true;
  }
  return false;
}

void CRequestMgr::CancelAll() {
  plat::CritSecLock guard(lock_);
  for (CRequest* request : requests_) {
    if (request->ended_) continue;
    if (request->waitEvent_ || request->m_nStackFlag != nullptr) request->Cancel_Async();
  }
}

bool CRequestMgr::Cancel(uint16_t code, uint32_t serial) {
  plat::CritSecLock guard(lock_);
  for (CRequest* request : requests_) {
    if (request->ended_ || request->expected_ != code || !request->isSameSerialNumber(serial)) continue;
    request->Cancel_Async();
    return true;
  }
  return false;
}

int CRequestMgr::Withdraw(const RSPTYPE* slot, const plat::HANDLE* waitEvent) {
  int found = 0;
  std::vector<const CRequest*> hits;
  {
    plat::CritSecLock guard(lock_);
    // Requests whose reply is being handled right now count too: they are still in the list.
    for (CRequest* request : requests_) {
      bool hit = false;
      if (slot != nullptr && request->m_nStackFlag == slot) {
        request->m_nStackFlag = nullptr;
        hit = true;
      }
      if (waitEvent != nullptr && *waitEvent && request->waitEvent_ == *waitEvent) {
        request->waitEvent_.reset();
        hit = true;
      }
      if (!hit) continue;
      // The user data of a waited request points into the waiter's frame as well.
      request->userData_ = 0;
      hits.push_back(request);
      ++found;
    }
  }
  if (!hits.empty()) WaitForCallbacks(hits, nullptr);
  return found;
}

int CRequestMgr::RemoveOwner(const CResponseHander* owner) {
  if (owner == nullptr) return 0;
  int removed = 0;
  {
    plat::CritSecLock guard(lock_);
    const std::vector<CRequest*> walk(requests_.begin(), requests_.end());
    for (CRequest* request : walk) {
      if (request->owner_ != owner) continue;
      // Queued events of an ended request are dropped as well.
      request->silent_ = true;
      if (request->ended_) continue;
      End(request, true);
      ++removed;
      Pin(request);
      Unpin(request);
    }
  }
  WaitForCallbacks({}, owner);
  return removed;
}

void CRequestMgr::Deliver(CRequest* request, Event event) {
  {
    plat::CritSecLock guard(lock_);
    if (request->silent_) {
      Unpin(request);
      return;
    }
    BeginCallback(request);
  }
  if (event == Event::kResent) {
    Guarded("OnRequestReSended", [&] { request->OnRequestReSended(); });
  } else {
    Guarded("OnRequestRetryTimeOut", [&] { request->OnRequestRetryTimeOut(); });
  }
  plat::CritSecLock guard(lock_);
  EndCallback(request);
  Unpin(request);
}

void CRequestMgr::Discard(CRequest* request) {
  plat::CritSecLock guard(lock_);
  Unpin(request);
}

size_t CRequestMgr::PendingCount() {
  plat::CritSecLock guard(lock_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [](const CRequest* r) { return !r->ended_; }));
}

void CRequestMgr::Clear() {
  plat::CritSecLock guard(lock_);
  const std::vector<CRequest*> walk(requests_.begin(), requests_.end());
  for (CRequest* request : walk) {
    request->silent_ = true;
    if (request->ended_) continue;
    End(request, true);
    Pin(request);
    Unpin(request);
  }
}

// ---- callbacks in progress ----

void CRequestMgr::BeginCallback(const CRequest* request) {
  std::lock_guard<std::mutex> g(runningLock_);
  running_.push_back(Running{request, request->owner_, std::this_thread::get_id()});
}

void CRequestMgr::EndCallback(const CRequest* request) {
  {
    std::lock_guard<std::mutex> g(runningLock_);
    const auto me = std::this_thread::get_id();
    // The innermost one of this thread: a callback may pump messages and run another.
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
      if (it->request == request && it->thread == me) {
        running_.erase(std::next(it).base());
        break;
      }
    }
  }
  runningDone_.notify_all();
}

void CRequestMgr::WaitForCallbacks(const std::vector<const CRequest*>& requests,
                                   const CResponseHander* owner) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(runningLock_);
  // One running on this thread is the caller's own caller: waiting for it would never end.
  runningDone_.wait(g, [&] {
    return std::none_of(running_.begin(), running_.end(), [&](const Running& r) {
      if (r.thread == me) return false;
      if (owner != nullptr && r.owner == owner) return true;
      return std::find(requests.begin(), requests.end(), r.request) != requests.end();
    });
  });
}
