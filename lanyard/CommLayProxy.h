#pragma once
// The exported face of the communication layer: start and stop, frame receivers, the
// process-wide system information, the server list and the proxy, and the layer's advanced
// interfaces. One instance per process.
//
// Locking rule of the layer, for its implementers and its callers alike: no callback into a
// caller runs while the layer holds one of its locks. The request manager takes a request out of
// its pending list under its lock and calls the owner (HandleRsp, OnRequestReSended,
// OnRequestRetryTimeOut) after releasing it; the dispatcher calls the agents' handle_input on a
// copy of its table, outside the table's lock; the reactor's timer runs the request scan outside
// its dispatch lock. Every owner callback and every agent runs on the thread that delivers frames
// (the registered window's thread, else the dispatcher thread), one at a time and in arrival
// order, so a callback may block (a modal window) while the network threads go on, and may call
// any function of the layer (send a request, SetProxy, register, unregister, cancel) without
// deadlock. Inside the layer the locks are taken in one order: the reactor's dispatch lock
// before the request manager's lock before the queue's and the transports' own locks; a lock
// taken later never waits for one taken earlier. A request is answered at most once and freed
// right after its callback returns. UnRegisterHandler, RemoveHandlerRequests and
// WithdrawRequestWaiter return only when no callback of what they remove still runs on another
// thread, so the caller may free the agent, the owner or its waiting frame at once.
#include <cstdint>

#include "lanyard/Dispatcher.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/export.h"
#include "platform/message.h"

// Reads a parameter of the layer by number.
class LANYARD_API CAbsParam {
 public:
  virtual bool GetParam(int id, void* out, unsigned* length) = 0;
  virtual ~CAbsParam() = default;
};

class LANYARD_API CCommLayProxy {
 public:
  static CCommLayProxy* instance();
  static void free();
  static CCommLayProxy* m_pInstance;

  virtual ~CCommLayProxy();

  int StartUp(bool useTcp);
  bool Shutdown();
  void RegisterHandler(unsigned code, CDispatchAgent* agent);
  void RegisterHandlerRange(unsigned low, unsigned high, CDispatchAgent* agent);
  void UnRegisterHandler(CDispatchAgent* agent);
  void RegisiterMsgDispatchHwnd(plat::HWND hwnd);
  plat::HWND GetNotifyHwnd();
  void SetE164Name(const char* name);
  const char* GetE164Name();
  void SetUserID(unsigned long id);
  unsigned long GetUserID();
  void SetSysReady(bool ready);
  bool IsSysReady();
  bool IsContacted();
  void GetMapAddr(unsigned long& addr, unsigned short& port);
  // The local IPv4 address the layer uses (network order; found at StartUp, 0 before).
  unsigned long GetLocalAddr();
  void GetMediaAddr(unsigned long addr, unsigned short& port);
  void AddServer(unsigned long addr, unsigned short port);
  void AddServer(const char* host, unsigned short port);
  void SetFirstConnServer(unsigned long addr, unsigned short port);
  void SetFirstConnServer(const char* host, unsigned short port);
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);
  // Port in host order: the socket handle of the tunnel socket on that port, now the caller's, or -1.
  unsigned ReleaseRTPPort(unsigned short port);
  void TryCreateP2PTunnalForNeighbour(p2p_createinfo* info, int kind);
  void CreateP2PTunnalForNeighbourEx(p2p_createinfo* info, int kind, unsigned long extra);
  void RemoveTunnalForNeighbour(const char* name, int kind);
  int QueryAdvanceInterface(int type, void** out);

 private:
  CCommLayProxy() = default;
  plat::HWND notify_{};
};
