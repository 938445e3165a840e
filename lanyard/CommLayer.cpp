/*
 * Owns one run of the communication layer, from its reactor and timers to the server link, the UDP
 * socket and the tunnel sockets. StartUp builds these parts, publishes them through CLayerServices
 * and starts the reactor's thread last; Shutdown stops and joins that thread before it takes them
 * apart. `lock_` serializes those two calls, while proxy changes use the reactor's dispatch lock.
 * The server to contact comes from the shared system information, which SetFirstConnServer fills
 * before a start.
 */
#include "lanyard/CommLayer.h"

#include <arpa/inet.h>

#include <cstring>

#include "IMCommon/des.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/MultiQuerySessionPool.h"
#include "lanyard/RequestMgr.h"
#include "lanyard/SystemInfo.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace {

// Holds a plain pointer to the agent, which stays valid because Shutdown joins the reactor's
// thread before it destroys the agent.
class AgentTimer : public CTimerHandler {
 public:
  explicit AgentTimer(CServerAgent* a) : agent_(a) {}
  int handle_timeout(int) override {
    agent_->OnTimer();
    return 0;
  }
  // The request scan runs outside the dispatch lock; the agent takes it for its transport.
  bool NeedsDispatchLock() const override { return false; }

 private:
  CServerAgent* agent_;
};

// Drives the tunnel upkeep. It leaves NeedsDispatchLock as the base class defines it, unlike the
// agent's timer.
class LayerTimer : public CTimerHandler {
 public:
  explicit LayerTimer(CCommLayer* l) : layer_(l) {}
  int handle_timeout(int) override {
    layer_->OnTunnelTimer();
    return 0;
  }

 private:
  CCommLayer* layer_;
};

}  // namespace

CCommLayer& CCommLayer::Instance() {
  // Never deleted, so no destructor runs at process exit while another thread may still use the
  // layer.
  static CCommLayer* layer = new CCommLayer();
  return *layer;
}

CCommLayer::CCommLayer() { plat::InitializeCriticalSection(&lock_); }

// Returns 1 when the thread was started, and 0 when the layer is already running or the agent
// could not be initialized. After such a failure the reactor and the timer registry stay and the
// next call reuses them.
int CCommLayer::StartUp(bool useTcp) {
  plat::CritSecLock g(lock_);
  // Shutdown joins the thread, so a joinable one means that a run is in progress.
  if (thread_.joinable()) return 0;
  // One reactor and timer registry per run; a restart after Shutdown gets fresh ones.
  if (!reactor_) reactor_ = std::make_unique<CReactor>();
  if (!timers_) timers_ = std::make_unique<CTimerRegistry>(reactor_.get());
  CDesCipher::SetKey(kDesKey);
  CFrameDispatcher::Instance().Start();
  CSystemInfo& info = CSystemInfo::Instance();
  info.SetLocalAddr(lanyard::DiscoverLocalAddressValue());
  if (!agent_) {
    uint32_t a = 0;
    uint16_t p = 0;
    info.GetServer(a, p);
    std::string host = info.ServerHost();
    // A stored host text wins; the address is turned into text only when there is none. The port
    // is stored in network order, so a stored htons(16000) is passed on as 16000, and 0 selects
    // the default port.
    if (host.empty() && a != 0) host = plat::Ipv4ToText(a);
    agent_ =
        std::make_unique<CServerAgent>(host, p != 0 ? ntohs(p) : lanyard::kDefaultServerPort, useTcp, this);
    if (!agent_->initialize(info.LocalAddr(), info.LocalUdpPort())) {
      // Dropped so that the next StartUp builds a new agent from the server settings of that time.
      agent_.reset();
      return 0;
    }
  }
  udpSock_ = std::make_unique<CUDPSock>(reactor_.get());
  udpSock_->Init(CUDPSock::kDefaultPort);
  tunnelSockets_ = std::make_unique<CTunnelSockets>(reactor_.get());
  CTunnalManager::Instance().SetHost(tunnelSockets_.get());
  CLayerServices::SetTunnels(&CTunnalManager::Instance());
  CLayerServices::SetSystemInfo(&info);
  CLayerServices::SetServerLink(agent_.get());
  CLayerServices::SetReplyHook(&CMultiQuerySessionPool::Instance());
  // Started last, because ThreadMain uses `agent_` and `reactor_` without taking `lock_`.
  thread_ = std::thread([this] { ThreadMain(); });
  return 1;
}

// Body of the reactor's thread: registers the link and both timers, then stays in the loop until
// Shutdown ends it. Nothing reached from here may wait for `lock_`, since Shutdown holds it while
// it joins this thread.
void CCommLayer::ThreadMain() {
  agent_->RegisterCurrent();
  reactor_->register_timer_handler(new AgentTimer(agent_.get()), 1000);
  reactor_->register_timer_handler(new LayerTimer(this), 300);
  reactor_->run_event_loop();
}

// Must not be called on the reactor's thread, which cannot join itself. The null and joinable
// checks let it pass over parts that were not built.
bool CCommLayer::Shutdown() {
  plat::CritSecLock g(lock_);
  CFrameDispatcher::Instance().Stop();
  if (reactor_) reactor_->end_event_loop();
  if (thread_.joinable()) thread_.join();
  // Withdrawn before the agent is destroyed, so that CLayerServices does not keep a pointer to a
  // dead object. The system information and the reply hook stay set, as they are process-wide
  // objects that outlive the run.
  CLayerServices::SetServerLink(nullptr);
  CLayerServices::SetTunnels(nullptr);
  // The tunnels go with the sockets they were bound to.
  CTunnalManager::Instance().SetHost(nullptr);
  CTunnalManager::Instance().DestroyAll();
  tunnelSockets_.reset();
  // The agent's sockets and registrations go with this run's reactor.
  agent_.reset();
  udpSock_.reset();
  timers_.reset();
  // Last of the parts, because the sockets and the timer registry were built with a plain pointer
  // to it.
  reactor_.reset();
  // The link they described is gone: a later start must contact its server before it may log in.
  CSystemInfo& info = CSystemInfo::Instance();
  info.SetSysReady(false);
  info.SetContacted(false);
  // Nothing answers them any more; their owners may be unloaded next.
  CRequestMgr::Instance().Clear();
  CTraceManager::Instance()->Trace(0, "Exit CCommLayer::Shutdown suc\n");
  return true;
}

// Knows only parameter 0, the bound port of the UDP socket, or 0 without a socket. `length` gives
// the room in `out` on entry and the 2 bytes written on return.
bool CCommLayer::GetParam(int id, void* out, unsigned* length) {
  if (id != 0 || out == nullptr || length == nullptr || *length < 2) return false;
  uint16_t p = udpSock_ ? udpSock_->BoundPort() : 0;
  std::memcpy(out, &p, 2);
  *length = 2;
  return true;
}

// The record holds the host alone; the port goes only to the liveness list, and only for a dotted
// address with no proxy configured.
void CCommLayer::AddServer(const char* host, uint16_t port) {
  if (host == nullptr || *host == '\0') return;
  CServerRecord* r = new CServerRecord(host);
  r->AddRef();
  records_.AddRecord(r);
  if (!lanyard::ProxyConfigured()) {
    uint32_t a = plat::inet_addr(host);
    // Only dotted texts here: the CONTACT reply runs on the reactor's thread.
    if (a != plat::INADDR_NONE_VALUE && a != 0) CServerLiveness::Instance().Add(a, htons(port));
  }
  r->Release();
}

// Takes the address in network order and the port in host order; the record keeps the address as
// dotted text.
void CCommLayer::AddServerAddr(uint32_t addr, uint16_t portHostOrder) {
  CServerLiveness::Instance().Add(addr, htons(portHostOrder));
  CServerRecord* r = new CServerRecord(plat::Ipv4ToText(addr));
  r->AddRef();
  records_.AddRecord(r);
  r->Release();
}

void CCommLayer::WriteServerList() { records_.WriteFile(lanyard::ProgramFile(lanyard::kServerListFile)); }

void CCommLayer::LocalAddressChanged(uint32_t addr) { CSystemInfo::Instance().SetLocalAddr(addr); }

void CCommLayer::SetFirstConnServer(const char* host, uint16_t portHostOrder) {
  if (host == nullptr) return;
  // With a proxy the host is not looked up in the records: a dotted text gives its address, while
  // a name ends up as 0 and is kept only as host text.
  uint32_t a = lanyard::ProxyConfigured() ? plat::inet_addr(host) : records_.FindAddress(host);
  if (a == plat::INADDR_NONE_VALUE) a = 0;
  CSystemInfo& info = CSystemInfo::Instance();
  {
    // Host and address change under one hold of the lock, so that another holder does not see the
    // new host with the old address.
    plat::CritSecLock g(info.Lock());
    info.SetServerHost(host);
    info.SetServer(a, htons(portHostOrder));
  }
  records_.ReadFile(lanyard::ProgramFile(lanyard::kServerListFile), lanyard::ProxyConfigured(),
                    CServerLiveness::Instance());
}

void CCommLayer::SetFirstConnServer(uint32_t addr, uint16_t portHostOrder) {
  CSystemInfo& info = CSystemInfo::Instance();
  {
    plat::CritSecLock g(info.Lock());
    // The host text must change too, because StartUp prefers it to the address.
    info.SetServerHost(plat::Ipv4ToText(addr));
    info.SetServer(addr, htons(portHostOrder));
  }
  records_.ReadFile(lanyard::ProgramFile(lanyard::kServerListFile), lanyard::ProxyConfigured(),
                    CServerLiveness::Instance());
}

void CCommLayer::SetProxy(int type, const char* host, int port, const char* user, const char* password) {
  // Without a running link the settings are dropped, not kept for later, so this has to follow a
  // successful StartUp.
  if (!agent_ || !reactor_) return;
  // Under the dispatch lock: the transport is the reactor's.
  plat::CritSecLock g(reactor_->DispatchLock());
  agent_->SetProxy(type, host, port, user, password);
}

// Returns false outside a run, when there are no tunnel sockets to attach to.
bool CCommLayer::AttachTunnal(CUDPTunnal* tunnel, uint16_t portHostOrder) {
  return tunnelSockets_ != nullptr && tunnelSockets_->AttachTunnal(tunnel, portHostOrder);
}

void CCommLayer::DetachTunnal(CUDPTunnal* tunnel) {
  if (tunnelSockets_ != nullptr) tunnelSockets_->DetachTunnal(tunnel);
}

plat::SOCKET CCommLayer::ReleaseRTPPort(uint16_t portHostOrder) {
  return tunnelSockets_ != nullptr ? tunnelSockets_->ReleaseRTPPort(portHostOrder) : plat::INVALID_SOCKET;
}

bool CCommLayer::AttachTunnal(const unsigned char* frame, uint32_t length, uint32_t senderAddr,
                              uint16_t senderPort) {
  return CTunnalManager::Instance().AttachTunnal(frame, length, senderAddr, senderPort);
}

// Called by LayerTimer on the reactor's thread. It reads `tunnelSockets_` without `lock_`, which
// holds because the sockets are set before the thread starts and reset after it is joined.
void CCommLayer::OnTunnelTimer() {
  if (tunnelSockets_ != nullptr) tunnelSockets_->Upkeep();
  CTunnalManager::Instance().Tick();
}
