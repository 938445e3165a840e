#include "lanyard/TCPTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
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
    if (t_ != nullptr && t_->connectWriter_ == this) {
      t_->connectWriter_ = nullptr;
      if (s == t_->socket_ && t_->connecting_) {
        // Writable also means refused: only SO_ERROR tells.
        if (plat::ConnectResult(s) == 0) {
          t_->Established();
        } else {
          t_->ConnectFailed();
        }
      }
    }
    return 0;
  }
  void Forget() { t_ = nullptr; }

 private:
  CTCPAdapter* t_;
};

// A host name looked up away from the reactor's threads.
struct CTCPAdapter::Resolution {
  std::string host;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> addr{0};
};

CTCPAdapter::CTCPAdapter(std::string host, uint16_t portHostOrder, ITcpTransportOwner* owner)
    : CTCPIO(owner != nullptr ? owner->Reactor() : nullptr), owner_(owner), host_(std::move(host)) {
  ports_[0] = htons(portHostOrder);
  ports_[1] = htons(kHttpPort);
  lastLocal_ = lanyard::DiscoverLocalAddressValue();
}

CTCPAdapter::~CTCPAdapter() {
  if (connectWriter_ != nullptr) {
    connectWriter_->Forget();
    if (owner_ != nullptr && owner_->Reactor() != nullptr)
      owner_->Reactor()->unregister_comm_handler(socket_, connectWriter_, true);
    connectWriter_ = nullptr;
  }
  if (current_ != nullptr) current_->Release();
}

int CTCPAdapter::initialize(uint32_t addr, uint16_t) {
  privAddr_ = addr;
  CTraceManager::Instance()->Trace(0, "CTCPAdapter::initialize set _priv_addr  %s\n", plat::Ipv4ToText(addr).c_str());
  return 1;
}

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

int CTCPAdapter::handle_timeout(int ticks) {
  uint32_t local = lanyard::DiscoverLocalAddressValue();
  if (local != lastLocal_) {
    lastLocal_ = local;
    if (owner_ != nullptr) owner_->LocalAddressChanged(local);
  }
  if (socket_ == plat::INVALID_SOCKET) {
    if (current_ == nullptr) SetRecords(records_);
    connectTicks_ = 0;
    uint32_t addr = plat::inet_addr(host_.c_str());
    if (addr == plat::INADDR_NONE_VALUE) {
      addr = 0;
      if (current_->IsResolved()) {
        addr = current_->Address();
      } else if (!resolving_) {
        // Never under the dispatch lock: the lookup runs on a thread of its own.
        auto r = std::make_shared<Resolution>();
        r->host = host_;
        resolving_ = r;
        CServerRecord* rec = current_;
        rec->AddRef();
        std::thread([r, rec] {
          r->addr = rec->Resolve(true);
          rec->Release();
          r->done = true;
        }).detach();
        return 0;
      } else if (!resolving_->done.load()) {
        return 0;
      } else {
        addr = resolving_->host == host_ ? resolving_->addr.load() : 0;
        resolving_.reset();
      }
    }
    if (addr == 0) {
      // Nothing to connect to: never aim at 0.0.0.0.
      CTraceManager::Instance()->Trace(3, "CTCPAdapter cannot resolve %s\n", host_.c_str());
      NextAttempt();
      return 0;
    }
    StartConnect(addr, ports_[portIndex_]);
    return 0;
  }
  if (closing_) return 0;
  if (!connecting_) {
    CTraceManager::Instance()->Trace("CTCPAdapter::OnSocketConntectedTimer eConnState %d\n", static_cast<int>(state_));
    if ((state_ == kContacting || state_ == kHttpTry) && NowSeconds() - contactTime_ > kContactTimeoutSeconds) {
      ContactTimedOut();
    } else if (state_ != kContacting && state_ != kHttpTry) {
      CTCPIO::handle_timeout(ticks);
    }
    return 0;
  }
  if (++connectTicks_ > kConnectTimeoutTicks) {
    CTraceManager::Instance()->Trace(0, "OnConnectTimeOut handle %d\n", socket_);
    if (connectWriter_ != nullptr) {
      connectWriter_->Forget();
      if (owner_ != nullptr && owner_->Reactor() != nullptr)
        owner_->Reactor()->unregister_comm_handler(socket_, connectWriter_, true);
      connectWriter_ = nullptr;
    }
    connecting_ = false;
    CTCPIO::handle_close(socket_);
    connectTicks_ = 0;
    NextAttempt();
  }
  return 0;
}

void CTCPAdapter::StartConnect(uint32_t addr, uint16_t port) {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  if (s == plat::INVALID_SOCKET) return;
  CTraceManager::Instance()->Trace(" CTCPAdapter::StartConnect make a sock :%d  destport :%d\n", s, ntohs(port));
  plat::u_long on = 1;
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
  connected_ = false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  int rc = plat::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  socket_ = s;
  if (rc == 0) {
    CTraceManager::Instance()->Trace(" CTCPAdapter::StartConnect suc not Blocked \n");
    Established();
    return;
  }
  int err = plat::WSAGetLastError();
  if (err == plat::WSAEWOULDBLOCK || err == plat::WSAEINPROGRESS) {
    connecting_ = true;
    CTraceManager::Instance()->Trace(" CTCPAdapter::StartConnect Blocked And Regisiter a writer\n");
    auto* w = new ConnectWriter(this);
    connectWriter_ = w;
    if (owner_ == nullptr || owner_->Reactor() == nullptr || !owner_->Reactor()->register_comm_handler(s, w, true)) {
      connectWriter_ = nullptr;
      delete w;
    }
    return;
  }
  CTraceManager::Instance()->Trace("Connect fail! %s/%d,error = %d", plat::Ipv4ToText(addr).c_str(), ntohs(port), err);
  ConnectFailed();
}

void CTCPAdapter::ConnectFailed() {
  connecting_ = false;
  plat::SOCKET s = socket_;
  socket_ = plat::INVALID_SOCKET;
  if (s != plat::INVALID_SOCKET) plat::closesocket(s);
  CTraceManager::Instance()->Trace(2, " Connect error make %d to Invalid\n", s);
  NextAttempt();
}

void CTCPAdapter::Established() {
  connectTicks_ = 0;
  connecting_ = false;
  connected_ = true;
  lossReported_ = false;
  if (state_ == kIdle || state_ == kRetry) state_ = kContacting;
  CTraceManager::Instance()->Trace("connect suc make _handle to %d\n", socket_);
  if (owner_ != nullptr) owner_->RegisterLink(socket_);
  ContactServer();
}

void CTCPAdapter::ContactServer() {
  CCommFrame f(COMM_CONST::CONTACT, static_cast<uint32_t>(GetSerialNumber()));
  std::string ca = lanyard::EncodeContactAddress(privAddr_, 0, 0);
  f.AddAttribute(kAttrContactAddress, ca.data(), static_cast<uint32_t>(ca.size()));
  if (owner_ != nullptr && owner_->ServerListWanted()) f.AddU8Attribute(kAttrWantServerList, 1);
  CTraceManager::Instance()->Trace(0, "CTCPAdapter::ContactServer  probe.source_addr %s\n",
                                   plat::Ipv4ToText(privAddr_).c_str());
  uint32_t len = 0;
  const unsigned char* b = f.GetFrameBuffer(len);
  handle_output(reinterpret_cast<const char*>(b), static_cast<int>(len), true);
  contactTime_ = NowSeconds();
}

void CTCPAdapter::ContactAnswered() {
  contactTime_ = NowSeconds();
  if (state_ == kContacting || state_ == kHttpTry) state_ = kContacted;
  CSystemInfo::Instance().SetContacted(true);
  neverContacted_ = false;
  if (current_ != nullptr) current_->failures = 0;
  CTraceManager::Instance()->Trace("contact message is recived\n");
}

void CTCPAdapter::ContactTimedOut() {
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
  LinkLost();
}

void CTCPAdapter::OnIdleTimeOut() {
  CTraceManager::Instance()->Trace(0, "OnHandShakeTimeOut handle %d\n", socket_);
  if (!CSystemInfo::Instance().IsSysReady()) return;
  CTraceManager::Instance()->Trace("tcp Handeshake time out\n");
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

void CTCPAdapter::OnWritable() { CTCPIO::OnWritable(); }

int CTCPAdapter::handle_close(plat::SOCKET s) {
  if (s != socket_ || s == plat::INVALID_SOCKET) return -1;
  connected_ = false;
  closing_ = false;
  CTCPIO::handle_close(s);
  if (state_ == kContacting) {
    NextAttempt();
  } else if (state_ == kContacted) {
    state_ = kRetry;
  }
  CSystemInfo::Instance().SetContacted(false);
  CSystemInfo::Instance().SetSysReady(false);
  if (!lossReported_) {
    lossReported_ = true;
    PostLoss();
  }
  return 0;
}

void CTCPAdapter::NextAttempt() {
  if (current_ == nullptr) SetRecords(records_);
  ++current_->failures;
  if (!neverContacted_) {
    if (current_->failures % 2 == 0) MoveToNextRecord();
    return;
  }
  if (current_->failures == 1) {
    state_ = kRetry;
    portIndex_ = proxyCleared_ ? 0 : 1 - portIndex_;
    proxyCleared_ = false;
  } else {
    MoveToNextRecord();
  }
}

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

void CTCPAdapter::SetProxy(int type, const char*, int, const char*, const char*) {
  if (type == 0) proxyCleared_ = true;
}
