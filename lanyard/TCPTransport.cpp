/*
 * Each handle_timeout tick moves the link one step: with no socket it finds an address and calls
 * StartConnect, otherwise it checks the limits on connecting and on waiting for CONTACT. A connect
 * ends in Established or ConnectFailed, at once or later through ConnectWriter. Established
 * registers the socket for reading and sends CONTACT, or first lets the proxy layer negotiate
 * until OnTunnelReady sends it. NextAttempt picks the port and server for the next tick according
 * to the failures counted on the current record. When a link with an owner is lost, closing_ stays
 * set until handle_close finishes the job, and lossReported_ keeps the two steps from posting the
 * loss twice.
 */
#include "lanyard/TCPTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <thread>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/ContactAddress.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/SystemInfo.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace {
constexpr uint16_t kAttrContactAddress = 219;
constexpr uint16_t kAttrWantServerList = 2002;
constexpr uint16_t kAttrViaProxy = 2014;
}  // namespace

// Waits once for a pending connect to end.
class CTCPAdapter::ConnectWriter : public CReactorHandler {
 public:
  explicit ConnectWriter(CTCPAdapter* t) : t_(t) {}
  int handle_output(plat::SOCKET s) override {
    CTraceManager::Instance()->Trace(0, "handle_canwrite handle %d\n", s);
    // A writer that has been forgotten or replaced does nothing, and the socket check below also
    // rules out a connect that has since been given up.
    if (t_ != nullptr && t_->connectWriter_ == this) {
      t_->connectWriter_ = nullptr;
      if (s == t_->socket_ && t_->connecting_) {
        // Writable also means refused: only SO_ERROR tells.
        int err = plat::ConnectResult(s);
        if (err == 0) {
          t_->Established();
        } else {
          // The proxy layer hears only of connects that fail at once.
          if (t_->viaProxy_) t_->OnProxyEvent(PROXYERROR_NOCONN, err);
          t_->ConnectFailed();
        }
      }
    }
    return 0;
  }
  // Cuts the way back to the adapter, so a callback that still arrives after unregistering finds
  // null and touches nothing.
  void Forget() { t_ = nullptr; }

 private:
  CTCPAdapter* t_;
};

// A host name looked up away from the reactor's threads.
struct CTCPAdapter::Resolution {
  // Kept so that TakeLookUp can tell whether the answer still belongs to the name wanted when it
  // is collected.
  std::string host;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> addr{0};
};

// Never under the dispatch lock: the lookup runs on a thread of its own.
void CTCPAdapter::StartLookUp(std::shared_ptr<Resolution>& slot, const std::string& host,
                              std::function<uint32_t(const std::string&)> lookup) {
  // The thread and the slot each hold a reference, so the slot can be reset or the adapter
  // destroyed while the lookup is still running.
  auto r = std::make_shared<Resolution>();
  r->host = host;
  slot = r;
  std::thread([r, lookup = std::move(lookup)] {
    // The address is stored before done is set; a reader that sees done as true therefore also
    // sees the address.
    r->addr = lookup(r->host);
    r->done = true;
  }).detach();
}

// False means either that no lookup was started or that it is still running. True empties the
// slot, so the next lookup starts afresh; an address of 0 then means the name gave nothing.
bool CTCPAdapter::TakeLookUp(std::shared_ptr<Resolution>& slot, const std::string& host, uint32_t* addr) {
  if (!slot || !slot->done.load()) return false;
  // A lookup of a name no longer wanted gives nothing.
  *addr = slot->host == host ? slot->addr.load() : 0;
  slot.reset();
  return true;
}

CTCPAdapter::CTCPAdapter(std::string host, uint16_t portHostOrder, ITcpTransportOwner* owner)
    : CTCPIO(owner != nullptr ? owner->Reactor() : nullptr), owner_(owner), host_(std::move(host)) {
  // Both ports are kept in network order, ready for sockaddr_in. Index 0 is the configured port
  // and index 1 is port 80; portIndex_ chooses between them.
  ports_[0] = htons(portHostOrder);
  ports_[1] = htons(kHttpPort);
  // Taken now so that the first tick reports a change only if the address really differs from the
  // one at construction.
  lastLocal_ = lanyard::DiscoverLocalAddressValue();
}

CTCPAdapter::~CTCPAdapter() {
  UnregisterConnectWriter();
  // The layer must not call back into a half-destroyed owner.
  proxy_.reset();
  if (current_ != nullptr) current_->Release();
}

// Must run while socket_ still names the socket the writer was registered for. The writer is
// forgotten first, so it can no longer reach the adapter whatever the reactor does with it.
void CTCPAdapter::UnregisterConnectWriter() {
  if (connectWriter_ == nullptr) return;
  connectWriter_->Forget();
  if (owner_ != nullptr && owner_->Reactor() != nullptr)
    owner_->Reactor()->unregister_comm_handler(socket_, connectWriter_, true);
  connectWriter_ = nullptr;
}

// The address is the one ContactServer puts into CONTACT; the port is ignored.
int CTCPAdapter::initialize(uint32_t addr, uint16_t) {
  privAddr_ = addr;
  CTraceManager::Instance()->Trace(0, "CTCPAdapter::initialize set _priv_addr  %s\n",
                                   plat::Ipv4ToText(addr).c_str());
  return 1;
}

// Leaves current_ non-null: if the list has no record for host_, one is made here. Its reference
// is taken by hand to balance the Release done here, in MoveToNextRecord and in the destructor.
void CTCPAdapter::SetRecords(CServerRecords* records) {
  records_ = records;
  if (current_ != nullptr) current_->Release();
  current_ = records != nullptr ? records->Find(host_) : nullptr;
  if (current_ == nullptr) {
    current_ = new CServerRecord(host_);
    current_->AddRef();
  }
}

uint32_t CTCPAdapter::NowSeconds() const { return static_cast<uint32_t>(plat::GetTickCount64() / 1000); }

uint16_t CTCPAdapter::CurrentPortHostOrder() const { return ntohs(ports_[portIndex_]); }
std::string CTCPAdapter::CurrentHost() const { return host_; }

bool CTCPAdapter::IsKeepAliveWanted() { return CSystemInfo::Instance().IsSysReady(); }

// A tick finds the link in one of four conditions: no socket (start an attempt), closing (wait for
// handle_close), connected (watch the CONTACT answer or let the base handle idling), or connecting
// (count towards the limit).
int CTCPAdapter::handle_timeout(int ticks) {
  uint32_t local = lanyard::DiscoverLocalAddressValue();
  if (local != lastLocal_) {
    lastLocal_ = local;
    if (owner_ != nullptr) owner_->LocalAddressChanged(local);
  }
  if (socket_ == plat::INVALID_SOCKET) {
    if (current_ == nullptr) SetRecords(records_);
    if (proxyType_ != 0) {
      ConnectThroughProxy();
      return 0;
    }
    connectTicks_ = 0;
    // A numeric address is used directly; a host name yields INADDR_NONE_VALUE and goes on to the
    // record or a lookup.
    uint32_t addr = plat::inet_addr(host_.c_str());
    if (addr == plat::INADDR_NONE_VALUE) {
      addr = 0;
      if (current_->IsResolved()) {
        addr = current_->Address();
      } else if (!resolving_) {
        CServerRecord* rec = current_;
        // The lookup thread needs its own reference, because the adapter may move to another
        // record and release this one before the lookup ends. The thread gives it back after
        // Resolve.
        rec->AddRef();
        StartLookUp(resolving_, host_, [rec](const std::string&) {
          const uint32_t a = rec->Resolve(true);
          rec->Release();
          return a;
        });
        // Nothing waits here: a later tick collects the answer.
        return 0;
      } else if (!TakeLookUp(resolving_, host_, &addr)) {
        return 0;
      }
    }
    if (addr == 0) {
      // Nothing to connect to: never aim at 0.0.0.0.
      CTraceManager::Instance()->Trace(3, "CTCPAdapter cannot resolve %s\n", host_.c_str());
      // A name that cannot be resolved counts as a failed attempt, just like a refused connect.
      NextAttempt();
      return 0;
    }
    // Cleared before connecting, since Established may run inside StartConnect and handle_output
    // refuses frames while viaProxy_ is set without a tunnel.
    viaProxy_ = false;
    tunnelOpen_ = false;
    StartConnect(addr, ports_[portIndex_]);
    return 0;
  }
  // The socket number is still set but the link is already lost, so neither a time-out nor a new
  // connection may start from it.
  if (closing_) return 0;
  if (!connecting_) {
    CTraceManager::Instance()->Trace("CTCPAdapter::OnSocketConntectedTimer eConnState %d\n",
                                     static_cast<int>(state_));
    // With contactTime_ at 100, second 115 gives 15 and still waits, while second 116 gives 16 and
    // times out. In these two states the base's idle handling is not run.
    if ((state_ == kContacting || state_ == kHttpTry) &&
        NowSeconds() - contactTime_ > kContactTimeoutSeconds) {
      ContactTimedOut();
    } else if (state_ != kContacting && state_ != kHttpTry) {
      CTCPIO::handle_timeout(ticks);
    }
    return 0;
  }
  // The count goes up before the test, so with a limit of 14 the fifteenth tick gives up.
  if (++connectTicks_ > kConnectTimeoutTicks) {
    CTraceManager::Instance()->Trace(0, "OnConnectTimeOut handle %d\n", socket_);
    if (viaProxy_) OnProxyEvent(PROXYERROR_NOCONN, plat::WSAETIMEDOUT);
    UnregisterConnectWriter();
    connecting_ = false;
    // The base close is called directly because the override also rotates servers and reports
    // losses; this path does its own rotation through NextAttempt below.
    CTCPIO::handle_close(socket_);
    connectTicks_ = 0;
    NextAttempt();
  }
  return 0;
}

// Takes address and port in network order. True means connected or still pending; false means that
// it failed at once. If no socket could be made, nothing is counted as a failure and the next tick
// tries again.
bool CTCPAdapter::StartConnect(uint32_t addr, uint16_t port) {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  if (s == plat::INVALID_SOCKET) return false;
  CTraceManager::Instance()->Trace(" CTCPAdapter::StartConnect make a sock :%d  destport :%d\n", s,
                                   ntohs(port));
  plat::u_long on = 1;
  // Set before connect, so that connect returns at once instead of holding up the calling thread.
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
  connected_ = false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  int rc = plat::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  // Stored before the result is looked at, because both Established and ConnectFailed work on
  // socket_.
  socket_ = s;
  if (rc == 0) {
    CTraceManager::Instance()->Trace(" CTCPAdapter::StartConnect suc not Blocked \n");
    Established();
    return true;
  }
  int err = plat::WSAGetLastError();
  if (err == plat::WSAEWOULDBLOCK || err == plat::WSAEINPROGRESS) {
    connecting_ = true;
    CTraceManager::Instance()->Trace(" CTCPAdapter::StartConnect Blocked And Regisiter a writer\n");
    auto* w = new ConnectWriter(this);
    // Set before registering, so that a callback arriving immediately recognises itself as the
    // current writer.
    connectWriter_ = w;
    // If registration is not possible, the connect remains pending and the tick limit in
    // handle_timeout ends it.
    if (owner_ == nullptr || owner_->Reactor() == nullptr ||
        !owner_->Reactor()->register_comm_handler(s, w, true)) {
      connectWriter_ = nullptr;
      delete w;
    }
    return true;
  }
  CTraceManager::Instance()->Trace("Connect fail! %s/%d,error = %d", plat::Ipv4ToText(addr).c_str(),
                                   ntohs(port), err);
  ConnectFailed();
  // The proxy layer reports this error: the close above must not have replaced it.
  plat::WSASetLastError(err);
  return false;
}

void CTCPAdapter::ConnectFailed() {
  connecting_ = false;
  plat::SOCKET s = socket_;
  // With socket_ invalid, the next tick starts a new attempt on whatever NextAttempt chooses.
  socket_ = plat::INVALID_SOCKET;
  if (s != plat::INVALID_SOCKET) plat::closesocket(s);
  CTraceManager::Instance()->Trace(2, " Connect error make %d to Invalid\n", s);
  NextAttempt();
}

void CTCPAdapter::Established() {
  connectTicks_ = 0;
  connecting_ = false;
  connected_ = true;
  // kHttpTry is left as it is, so that a second CONTACT time-out is recognised as the end of the
  // extra try.
  if (state_ == kIdle || state_ == kRetry) state_ = kContacting;
  // The contact time-out counts from here: it also bounds a proxy that never answers.
  contactTime_ = NowSeconds();
  CTraceManager::Instance()->Trace("connect suc make _handle to %d\n", socket_);
  // Reading is arranged before anything is sent: the proxy's answers and the CONTACT reply both
  // arrive through it.
  if (owner_ != nullptr) owner_->RegisterLink(socket_);
  if (viaProxy_) {
    // The link starts when the tunnel stands (OnTunnelReady); the layer negotiates first.
    if (proxy_) proxy_->OnConnect(0);
    // OnConnect can report a failure through OnProxyEvent before it returns, and that callback
    // only sets proxyFailed_, so the connection is dropped here.
    if (proxyFailed_ || !proxy_) AbandonConnection();
    return;
  }
  // Allows one loss to be reported for this connection.
  lossReported_ = false;
  ContactServer();
}

void CTCPAdapter::ContactServer() {
  CCommFrame f(COMM_CONST::CONTACT, static_cast<uint32_t>(GetSerialNumber()));
  std::string ca = lanyard::EncodeContactAddress(privAddr_, 0, 0);
  f.AddAttribute(kAttrContactAddress, ca.data(), static_cast<uint32_t>(ca.size()));
  if (owner_ != nullptr && owner_->ServerListWanted()) f.AddU8Attribute(kAttrWantServerList, 1);
  if (viaProxy_) f.AddU8Attribute(kAttrViaProxy, 1);
  CTraceManager::Instance()->Trace(0, "CTCPAdapter::ContactServer  probe.source_addr %s\n",
                                   plat::Ipv4ToText(privAddr_).c_str());
  uint32_t len = 0;
  const unsigned char* b = f.GetFrameBuffer(len);
  // Goes through this class's own handle_output, so on a proxied connection tunnelOpen_ must
  // already be true or the frame is refused.
  handle_output(reinterpret_cast<const char*>(b), static_cast<int>(len), true);
  contactTime_ = NowSeconds();
}

void CTCPAdapter::ContactAnswered() {
  contactTime_ = NowSeconds();
  if (state_ == kContacting || state_ == kHttpTry) state_ = kContacted;
  CSystemInfo::Instance().SetContacted(true);
  // Nothing sets this back to true. From here on NextAttempt stops switching ports and moves to
  // another server after every second failure.
  neverContacted_ = false;
  if (current_ != nullptr) current_->failures = 0;
  CTraceManager::Instance()->Trace("contact message is recived\n");
}

void CTCPAdapter::TraceTimeOutAfterConnected(bool handShake) const {
  CTraceManager::Instance()->Trace(
      0, "CTCPAdapter::OnTimeOutAfterConnected bIsHandShake : %d , eConnState %d \n", handShake ? 1 : 0,
      static_cast<int>(state_));
}

// Ports 80 and kDefaultServerPort get one more connection to the same place before rotating. For a
// server not yet contacted and no proxy, starting on the default port: the first time-out sets
// kHttpTry, the second switches to port 80, the third sets kHttpTry again and the fourth moves to
// the next server.
void CTCPAdapter::ContactTimedOut() {
  TraceTimeOutAfterConnected(false);
  if (state_ == kIdle || state_ == kRetry) return;
  CTraceManager::Instance()->Trace("tcp Contact time out\n");
  const uint16_t port = CurrentPortHostOrder();
  if (state_ == kContacting) {
    if (port == kHttpPort || port == lanyard::kDefaultServerPort) {
      state_ = kHttpTry;
      CTraceManager::Instance()->Trace("Ready using Http try\n");
    } else {
      NextAttempt();
    }
  } else {
    NextAttempt();
  }
  // Comes after the state is chosen, because handle_close calls NextAttempt itself if it still
  // finds kContacting.
  LinkLost();
}

void CTCPAdapter::OnIdleTimeOut() {
  CTraceManager::Instance()->Trace(0, "OnHandShakeTimeOut handle %d\n", socket_);
  TraceTimeOutAfterConnected(true);
  if (!CSystemInfo::Instance().IsSysReady()) return;
  CTraceManager::Instance()->Trace("tcp Handeshake time out\n");
  // kRetry keeps the same server and port: handle_close does not rotate in this state.
  state_ = kRetry;
  LinkLost();
}

void CTCPAdapter::LinkLost() {
  CSystemInfo::Instance().SetSysReady(false);
  CSystemInfo::Instance().SetContacted(false);
  if (!lossReported_) {
    lossReported_ = true;
    PostLoss();
  }
  plat::SOCKET s = socket_;
  connected_ = false;
  if (owner_ != nullptr && s != plat::INVALID_SOCKET) {
    // Set before the call, because handle_close clears it; setting it afterwards would leave it
    // stuck if the owner closed the socket during the call.
    closing_ = true;
    owner_->OnTcpPassiveClose(s);
  } else if (s != plat::INVALID_SOCKET) {
    CTCPIO::handle_close(s);
  }
}

void CTCPAdapter::PostLoss() {
  if (owner_ != nullptr) {
    owner_->ServerLost(lanyard::kReasonUnreachable);
  } else {
    lanyard::PostServerDisconnected(lanyard::kReasonUnreachable);
  }
}

void CTCPAdapter::OnHandleIOFailed() {
  CTraceManager::Instance()->Trace("CTCPAdapter handle_output error make %d to Invalid\n", socket_);
  state_ = kRetry;
  LinkLost();
}

void CTCPAdapter::OnWritable() {
  CTraceManager::Instance()->Trace(0, "handle_canwrite handle %d\n", socket_);
  CTCPIO::OnWritable();
}

// A stale or repeated close is turned away with -1, so the state changes below happen once per
// socket.
int CTCPAdapter::handle_close(plat::SOCKET s) {
  if (s != socket_ || s == plat::INVALID_SOCKET) return -1;
  connected_ = false;
  closing_ = false;
  viaProxy_ = false;
  tunnelOpen_ = false;
  CTCPIO::handle_close(s);
  // A link closed before CONTACT was answered counts as a failed attempt. One that had been
  // contacted is retried at the same place without counting a failure.
  if (state_ == kContacting) {
    NextAttempt();
  } else if (state_ == kContacted) {
    state_ = kRetry;
  }
  CSystemInfo::Instance().SetContacted(false);
  CSystemInfo::Instance().SetSysReady(false);
  // lossReported_ starts out true and is cleared only when CONTACT is about to be sent, so a
  // proxied connection that ends during negotiation posts no loss of its own.
  if (!lossReported_) {
    lossReported_ = true;
    PostLoss();
  }
  return 0;
}

void CTCPAdapter::NextAttempt() {
  // Through a proxy the server is always reached the same way: nothing to rotate.
  if (proxyType_ != 0) return;
  if (current_ == nullptr) SetRecords(records_);
  ++current_->failures;
  // Once the client has been contacted, the first failure repeats the same server and port and the
  // second moves on.
  if (!neverContacted_) {
    if (current_->failures % 2 == 0) MoveToNextRecord();
    return;
  }
  if (current_->failures == 1) {
    state_ = kRetry;
    // The first failure switches between port index 0 and 1. If the proxy settings have just been
    // cleared, it goes to the configured port instead, for this one time.
    portIndex_ = proxyCleared_ ? 0 : 1 - portIndex_;
    proxyCleared_ = false;
  } else {
    MoveToNextRecord();
  }
}

// Without a next record it stays on the current one, but still starts over with no failures and
// the configured port. The configured port is the same for every server; a record supplies only
// the host and its address.
void CTCPAdapter::MoveToNextRecord() {
  CServerRecord* next = records_ != nullptr ? records_->Next(current_) : nullptr;
  if (next != nullptr) {
    current_->Release();
    current_ = next;
  }
  current_->failures = 0;
  host_ = current_->Host();
  state_ = kIdle;
  portIndex_ = 0;
}

void CTCPAdapter::SetProxy(int type, const char* host, int port, const char* user, const char* password) {
  if (type != 0 && (host == nullptr || *host == '\0' || port <= 0 || port > 0xFFFF)) {
    // Nothing could be connected to: better no proxy than a link that never comes up.
    CTraceManager::Instance()->Trace(3, "CTCPAdapter::SetProxy type %d without a usable proxy address\n",
                                     type);
    type = 0;
  }
  // A connection still being made through the old settings cannot go on without its layer; one
  // whose tunnel stands carries the link and stays.
  if (socket_ != plat::INVALID_SOCKET && viaProxy_ && !tunnelOpen_) AbandonConnection();
  proxy_.reset();
  proxyResolving_.reset();
  // Forgets the old proxy's address, so that a new name is looked up.
  proxyAddr_ = 0;
  proxyType_ = type;
  // The flags keep a missing user or password (null) apart from an empty one; ConnectThroughProxy
  // passes null to the layer again when the flag is false.
  hasProxyUser_ = type != 0 && user != nullptr;
  hasProxyPassword_ = type != 0 && password != nullptr;
  proxyUser_ = hasProxyUser_ ? user : "";
  proxyPassword_ = hasProxyPassword_ ? password : "";
  if (type == 0) {
    proxyCleared_ = true;
    proxyHost_.clear();
    proxyPort_ = 0;
    return;
  }
  proxyHost_ = host;
  proxyPort_ = port;
  // A server name lookup cancelled for the proxy's sake has no answer worth keeping.
  resolving_.reset();
  CTraceManager::Instance()->Trace(0, "CTCPAdapter::SetProxy type %d %s:%d\n", type, proxyHost_.c_str(),
                                   port);
}

// Runs once per tick while there is no socket. The layer's Connect comes back into this class's
// Connect, which opens the socket towards the proxy.
void CTCPAdapter::ConnectThroughProxy() {
  connectTicks_ = 0;
  uint32_t addr = plat::inet_addr(proxyHost_.c_str());
  if (addr == plat::INADDR_NONE_VALUE) {
    if (proxyAddr_ == 0) {
      // The proxy's name is looked up away from the reactor's threads, like the server's.
      if (!proxyResolving_) {
        StartLookUp(proxyResolving_, proxyHost_,
                    [](const std::string& host) { return ResolveHostOnce(host.c_str(), false); });
        return;
      }
      // The result is kept in proxyAddr_ and serves later connections until SetProxy clears it. A
      // 0 is recorded as a failure, and a later tick looks the name up again.
      if (!TakeLookUp(proxyResolving_, proxyHost_, &proxyAddr_)) return;
      if (proxyAddr_ == 0) {
        CTraceManager::Instance()->Trace(3, "CTCPAdapter cannot resolve proxy %s\n", proxyHost_.c_str());
        ++proxyFailures_;
        lastProxyEvent_ = PROXYERROR_NOCONN;
        return;
      }
    }
  }
  proxy_ = std::make_unique<CAsyncProxySocketLayer>(static_cast<CAsyncProxyCallBack*>(this));
  proxy_->SetProxy(proxyType_, proxyHost_.c_str(), proxyPort_, hasProxyUser_ ? proxyUser_.c_str() : nullptr,
                   hasProxyPassword_ ? proxyPassword_.c_str() : nullptr);
  // These three are set before the layer connects, because the connect can succeed or fail inside
  // that call and Established and OnProxyEvent use them.
  viaProxy_ = true;
  tunnelOpen_ = false;
  proxyFailed_ = false;
  // The layer takes the server's port in network order.
  proxy_->Connect(host_.c_str(), ports_[portIndex_]);
  // If the connect itself failed at once, ConnectFailed has already closed the socket; this covers
  // a failure that left it open.
  if (proxyFailed_ && socket_ != plat::INVALID_SOCKET) AbandonConnection();
}

void CTCPAdapter::AbandonConnection() {
  // Once handed to the reactor for closing, the socket number is not ours to close again.
  if (socket_ == plat::INVALID_SOCKET || closing_) return;
  // A pending connect has not been handed to RegisterLink yet, so it is closed right here, with no
  // loss posted and no rotation.
  if (connecting_) {
    UnregisterConnectWriter();
    connecting_ = false;
    connectTicks_ = 0;
    CTCPIO::handle_close(socket_);
    viaProxy_ = false;
    tunnelOpen_ = false;
    return;
  }
  connected_ = false;
  if (owner_ != nullptr) {
    // The reactor closes it through handle_close once the agent stops reading it.
    closing_ = true;
    owner_->OnTcpPassiveClose(socket_);
  } else {
    handle_close(socket_);
  }
}

int CTCPAdapter::handle_input(plat::SOCKET s, sockaddr_in* sender) {
  if (viaProxy_ && !tunnelOpen_ && s == socket_ && s != plat::INVALID_SOCKET) {
    // Until the tunnel stands everything that arrives is the proxy's answer.
    if (!proxy_ || !proxy_->IsNegotiating()) return -1;
    // The layer fetches the bytes through Receive and reports trouble through OnProxyEvent, so
    // proxyFailed_ is what tells the outcome.
    proxy_->OnReceive(0);
    if (!proxyFailed_) return 0;
    // The reactor stops reading it and closes it.
    closing_ = true;
    connected_ = false;
    return -1;
  }
  return CTCPIO::handle_input(s, sender);
}

int CTCPAdapter::handle_output(const char* bytes, int len, bool queued) {
  // Frames written into the proxy's negotiation would ruin it.
  if (viaProxy_ && !tunnelOpen_) return -1;
  return CTCPIO::handle_output(bytes, len, queued);
}

// Called by the proxy layer with the proxy's own address. Partial reads left from an earlier
// connection are dropped first, so they cannot mix with the new stream.
int CTCPAdapter::Connect(const char* host, unsigned port) {
  ResetRead();
  connectTicks_ = 0;
  uint32_t addr = plat::inet_addr(host != nullptr ? host : "");
  // A name is accepted only if it is the proxy's, whose address was already looked up; no lookup
  // is made here, as it would block the caller.
  if (addr == plat::INADDR_NONE_VALUE) addr = (host != nullptr && proxyHost_ == host) ? proxyAddr_ : 0;
  if (addr == 0 || addr == plat::INADDR_NONE_VALUE) {
    plat::WSASetLastError(plat::WSAHOST_NOT_FOUND);
    return 0;
  }
  if (socket_ != plat::INVALID_SOCKET) CTCPIO::handle_close(socket_);
  // The port comes in host order here, unlike the server port handed to the layer. 1 also covers a
  // connect that is still pending.
  return StartConnect(addr, htons(static_cast<uint16_t>(port))) ? 1 : 0;
}

int CTCPAdapter::Send(const void* buf, int len) {
  if (buf == nullptr || len < 0) return plat::SOCKET_ERROR;
  // Negotiation bytes go out as they are, without the HTTP head.
  int n = SendRaw(static_cast<const unsigned char*>(buf), static_cast<uint32_t>(len));
  return n < 0 ? plat::SOCKET_ERROR : n;
}

int CTCPAdapter::Receive(void* buf, int len) {
  if (socket_ == plat::INVALID_SOCKET) {
    plat::WSASetLastError(plat::WSAENOTSOCK);
    return plat::SOCKET_ERROR;
  }
  // Reads the socket directly, past the frame reader, and passes recv's result on unchanged,
  // including 0 when the peer has closed.
  return plat::recv(socket_, buf, len, 0);
}

int CTCPAdapter::OnProxyEvent(int code, int socketError) {
  CTraceManager::Instance()->Trace(3, "CTCPAdapter proxy %s:%d failed code %d error %d\n", proxyHost_.c_str(),
                                   proxyPort_, code, socketError);
  // Only notes the failure. This runs inside a call from the layer, so closing is left to the code
  // that called into it.
  proxyFailed_ = true;
  lastProxyEvent_ = code;
  ++proxyFailures_;
  return 0;
}

int CTCPAdapter::GetPeerName(sockaddr* addr, socklen_t* len) { return plat::getpeername(socket_, addr, len); }

void CTCPAdapter::Close() {
  if (socket_ != plat::INVALID_SOCKET) handle_close(socket_);
}

void CTCPAdapter::OnTunnelReady() {
  CTraceManager::Instance()->Trace(0, "CTCPAdapter proxy tunnel to %s:%d open\n", host_.c_str(),
                                   CurrentPortHostOrder());
  // Must be set before ContactServer, or handle_output would refuse the CONTACT frame. From here
  // handle_input passes what arrives to the frame reader.
  tunnelOpen_ = true;
  lossReported_ = false;
  ContactServer();
}
