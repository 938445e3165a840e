/*
 * Forwards the calls of the layer's users to the process-wide objects that do the work: the layer
 * itself, the frame dispatcher, the system information and the tunnel manager. Its own state is
 * just the instance pointer and the notify window. Many of the forwarding calls catch every
 * exception, so a caller sees a plain result or nothing at all. The first server should be set
 * before StartUp, which reads it when it builds the server link, while a proxy takes effect only
 * after StartUp has built that link.
 */
#include "lanyard/CommLayProxy.h"

#include <arpa/inet.h>

#include "lanyard/CommLayer.h"
#include "lanyard/MultiQuerySessionPool.h"
#include "lanyard/RequestMgr.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/TunnalManager.h"

CCommLayProxy* CCommLayProxy::m_pInstance = nullptr;

CCommLayProxy* CCommLayProxy::instance() {
  // Initialized once even when several threads arrive together, and never deleted, so the lock
  // stays usable until the process ends.
  static plat::CRITICAL_SECTION* lock = [] {
    auto* cs = new plat::CRITICAL_SECTION;
    plat::InitializeCriticalSection(cs);
    return cs;
  }();
  plat::CritSecLock g(*lock);
  if (m_pInstance == nullptr) m_pInstance = new CCommLayProxy();
  return m_pInstance;
}

// Deletes only this front object; the layer and its singletons live on. Pointers obtained from
// instance() are dead afterwards, and the next instance() creates a new object without a notify
// window.
void CCommLayProxy::free() {
  delete m_pInstance;
  m_pInstance = nullptr;
}

CCommLayProxy::~CCommLayProxy() = default;

int CCommLayProxy::StartUp(bool useTcp) {
  try {
    return CCommLayer::Instance().StartUp(useTcp);
  } catch (...) {
    // The same 0 comes back when the layer is already running, so it does not by itself mean that
    // the layer is down.
    return 0;
  }
}

bool CCommLayProxy::Shutdown() {
  try {
    CCommLayer::Instance().Shutdown();
  } catch (...) {
  }
  return true;
}

void CCommLayProxy::RegisterHandler(unsigned code, CDispatchAgent* agent) {
  CFrameDispatcher::Instance().RegisterCode(code, agent);
}
void CCommLayProxy::RegisterHandlerRange(unsigned low, unsigned high, CDispatchAgent* agent) {
  CFrameDispatcher::Instance().RegisterRange(low, high, agent);
}
void CCommLayProxy::UnRegisterHandler(CDispatchAgent* agent) {
  CFrameDispatcher::Instance().Unregister(agent);
}

void CCommLayProxy::RegisiterMsgDispatchHwnd(plat::HWND hwnd) {
  // Kept here only for GetNotifyHwnd; the dispatcher gets its own registration of the window.
  notify_ = hwnd;
  CFrameDispatcher::Instance().RegisterWindow(hwnd);
}
plat::HWND CCommLayProxy::GetNotifyHwnd() { return notify_; }

void CCommLayProxy::SetE164Name(const char* name) { CSystemInfo::Instance().SetOwnName(name); }
const char* CCommLayProxy::GetE164Name() { return CSystemInfo::Instance().OwnNamePointer(); }
void CCommLayProxy::SetUserID(unsigned long id) { CSystemInfo::Instance().SetUserId(id); }
unsigned long CCommLayProxy::GetUserID() { return CSystemInfo::Instance().UserId(); }
void CCommLayProxy::SetSysReady(bool ready) { CSystemInfo::Instance().SetSysReady(ready); }
bool CCommLayProxy::IsSysReady() { return CSystemInfo::Instance().IsSysReady(); }
bool CCommLayProxy::IsContacted() { return CSystemInfo::Instance().IsContacted(); }

// Goes through locals of the exact width because `unsigned long` may be 64 bits wide and cannot
// bind to a `uint32_t` reference.
void CCommLayProxy::GetMapAddr(unsigned long& addr, unsigned short& port) {
  uint32_t a = 0;
  uint16_t p = 0;
  CSystemInfo::Instance().GetMapAddr(a, p);
  addr = a;
  port = p;
}

unsigned long CCommLayProxy::GetLocalAddr() { return CSystemInfo::Instance().LocalAddr(); }

// Only the port is handed back: that of the current server, in network byte order as SetServer
// stored it.
void CCommLayProxy::GetMediaAddr(unsigned long, unsigned short& port) {
  uint32_t a = 0;
  uint16_t p = 0;
  CSystemInfo::Instance().GetServer(a, p);
  port = p;
}

void CCommLayProxy::AddServer(unsigned long addr, unsigned short port) {
  CCommLayer::Instance().AddServerAddr(static_cast<uint32_t>(addr), port);
}

void CCommLayProxy::AddServer(const char* host, unsigned short port) {
  try {
    if (host == nullptr || *host == '\0') return;
    CServerRecord* r = new CServerRecord(host);
    // Holds a reference of its own, so that the record is still valid for Resolve after it has
    // been given to the list.
    r->AddRef();
    CCommLayer::Instance().Records().AddRecord(r);
    if (!lanyard::ProxyConfigured()) {
      // Unlike the layer's own AddServer, this accepts names that need resolving, so the calling
      // thread may have to wait. An address of 0 is not added to the liveness list.
      uint32_t a = r->Resolve();
      if (a != 0) CServerLiveness::Instance().Add(a, htons(port));
    }
    r->Release();
  } catch (...) {
  }
}

void CCommLayProxy::SetFirstConnServer(unsigned long addr, unsigned short port) {
  try {
    CCommLayer::Instance().SetFirstConnServer(static_cast<uint32_t>(addr), port);
  } catch (...) {
  }
}

void CCommLayProxy::SetFirstConnServer(const char* host, unsigned short port) {
  try {
    CCommLayer::Instance().SetFirstConnServer(host, port);
  } catch (...) {
  }
}

void CCommLayProxy::SetProxy(int type, const char* host, int port, const char* user, const char* password) {
  try {
    CCommLayer::Instance().SetProxy(type, host, port, user, password);
  } catch (...) {
  }
}

unsigned CCommLayProxy::ReleaseRTPPort(unsigned short port) {
  try {
    return static_cast<unsigned>(CCommLayer::Instance().ReleaseRTPPort(port));
  } catch (...) {
    // Becomes the largest unsigned value; callers must compare with -1 converted to the same type.
    return static_cast<unsigned>(-1);
  }
}

void CCommLayProxy::TryCreateP2PTunnalForNeighbour(p2p_createinfo* info, int kind) {
  if (info == nullptr) return;
  try {
    CTunnalManager::Instance().TryCreate(*info, kind);
  } catch (...) {
  }
}

void CCommLayProxy::CreateP2PTunnalForNeighbourEx(p2p_createinfo* info, int kind, unsigned long) {
  TryCreateP2PTunnalForNeighbour(info, kind);
}

void CCommLayProxy::RemoveTunnalForNeighbour(const char* name, int kind) {
  if (name == nullptr) return;
  try {
    CTunnalManager::Instance().Remove(name, kind);
  } catch (...) {
  }
}

// The casts before the store matter: a `void*` loses the type, and a base class may lie at another
// address than the whole object. Callers must cast back to exactly the abstract type named in the
// case. An unknown number returns -1 and leaves `*out` alone.
int CCommLayProxy::QueryAdvanceInterface(int type, void** out) {
  if (out == nullptr) return -1;
  switch (type) {
    case 0:
      *out = static_cast<CAbsMultiQuerySessionPool*>(&CMultiQuerySessionPool::Instance());
      return 1;
    case 1:
      *out = static_cast<CAbsRequestMgr*>(&CRequestMgr::Instance());
      return 1;
    case 2:
      *out = CCommLayer::Instance().Timers();
      return 1;
    case 3:
      *out = static_cast<CAbsParam*>(&CCommLayer::Instance());
      return 1;
    default:
      return -1;
  }
}
