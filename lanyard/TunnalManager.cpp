/*
 * Keeps one reference-counted tunnel for each pair of peer name and kind, in a list guarded by
 * lock_. TryCreate and relayed punch requests add tunnels through MakeLocked; Remove and
 * DestroyAll drop them through DropLocked. The host, once set, is told of both so that it can bind
 * sockets and let tunnels go. Sending, relayed frames and upkeep take a use of a tunnel under the
 * lock and run after the lock is let go. SetHost has to come before the first tunnel, as tunnels
 * already listed are not attached afterwards.
 */
#include "lanyard/TunnalManager.h"

#include <cstring>
#include <memory>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/SystemInfo.h"

namespace attr = lanyard::p2p_attr;

CTunnalManager& CTunnalManager::Instance() {
  // The instance stays on the heap and is never deleted here, so static destruction at exit does
  // not run its destructor.
  static CTunnalManager* manager = new CTunnalManager();
  return *manager;
}

CTunnalManager::~CTunnalManager() { DestroyAll(); }

void CTunnalManager::SetHost(ITunnalHost* host) {
  std::lock_guard<std::mutex> g(lock_);
  host_ = host;
}

// Kind 1 walks through its ports in turn: 31000, 31001, up to 31098, then 31000 again, whether or
// not an earlier tunnel still uses the port. The counter has no lock of its own; MakeLocked calls
// this under lock_.
uint16_t CTunnalManager::PortForKind(int kind) {
  if (kind == 0) return kKind0Port;
  if (kind == 1) {
    const uint16_t port = static_cast<uint16_t>(kKind1Base + nextKind1_);
    nextKind1_ = static_cast<uint16_t>((nextKind1_ + 1) % kKind1Count);
    return port;
  }
  return 0;
}

int CTunnalManager::IndexOf(const char* name, int kind) const {
  char key[16];
  lanyard::CopyPeerName(key, name);
  for (size_t i = 0; i < tunnels_.size(); ++i) {
    if (tunnels_[i]->Kind() == static_cast<uint16_t>(kind) && std::strcmp(tunnels_[i]->Name(), key) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The host holds its own use until it has worked off the detachment. The Release here gives back
// the list's use only, so the tunnel may outlive its entry.
void CTunnalManager::DropLocked(size_t index) {
  CUDPTunnal* t = tunnels_[index];
  tunnels_.erase(tunnels_.begin() + static_cast<long>(index));
  if (host_ != nullptr) host_->DetachTunnal(t);
  t->Release();
}

CUDPTunnal* CTunnalManager::MakeLocked(const liaison_address& liaison, const address_info& peer,
                                       const char* name, uint16_t kind) {
  // An old tunnel of the same key goes first; otherwise IndexOf would go on finding it, as it
  // returns the first match.
  const int old = IndexOf(name, kind);
  if (old >= 0) DropLocked(static_cast<size_t>(old));
  CUDPTunnal* t = new CUDPTunnal(liaison, peer, name, kind);
  const uint16_t port = PortForKind(kind);
  t->SetLocalPort(port);
  if (host_ != nullptr) host_->AttachTunnal(t, port);
  tunnels_.push_back(t);
  return t;
}

void CTunnalManager::TryCreate(const p2p_createinfo& info, int kind) {
  char name[16];
  lanyard::CopyPeerName(name, info.name);
  if (name[0] == '\0' || std::strcmp(name, p2p_createinfo::kNoPeer) == 0) return;
  if (kind < 0 || kind > 0xFFFF) return;
  std::lock_guard<std::mutex> g(lock_);
  const int i = IndexOf(name, kind);
  if (i >= 0) {
    CUDPTunnal* t = tunnels_[static_cast<size_t>(i)];
    // Only the two addresses are compared: a request that differs just in a port keeps the tunnel
    // it finds.
    if (t->Liaison().addr == info.liaisonAddr && t->Peer().addr == info.peerAddr) return;
  }
  liaison_address liaison;
  liaison.addr = info.liaisonAddr;
  liaison.port = info.liaisonPort;
  MakeLocked(liaison, address_info(info.peerAddr, info.peerPort), name, static_cast<uint16_t>(kind));
}

void CTunnalManager::Remove(const char* name, int kind) {
  std::lock_guard<std::mutex> g(lock_);
  const int i = IndexOf(name, kind);
  if (i >= 0) DropLocked(static_cast<size_t>(i));
}

CUDPTunnal* CTunnalManager::Find(const char* name, int kind) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  const int i = IndexOf(name, kind);
  if (i < 0) return nullptr;
  CUDPTunnal* t = tunnels_[static_cast<size_t>(i)];
  // The use is taken before the lock ends, so a Remove on another thread cannot free the tunnel
  // under the caller.
  t->AddRef();
  return t;
}

bool CTunnalManager::SendThroughOpenTunnel(const char* name, int kind, const unsigned char* bytes,
                                           uint32_t length) {
  CUDPTunnal* t = Find(name, kind);
  if (t == nullptr) return false;
  bool sent = false;
  if (t->IsContacted()) {
    sent = t->handle_output(reinterpret_cast<const char*>(bytes), static_cast<int>(length), false) > 0;
  }
  t->Release();
  return sent;
}

bool CTunnalManager::AttachTunnal(const unsigned char* frame, uint32_t length, uint32_t, uint16_t) {
  if (!CSystemInfo::Instance().IsSysReady()) return false;
  std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(frame, length));
  if (!f) return false;
  const unsigned char* innerBytes = nullptr;
  uint32_t innerLen = 0;
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  p2p_location loc;
  route_record route;
  if (!f->GetAttributeByType(attr::kInnerFrame, innerBytes, innerLen)) return false;
  if (!f->GetAttributeByType(attr::kLocation, v, n) || !loc.Decode(v, n)) return false;
  if (!f->GetAttributeByType(attr::kRoute, v, n) || !route.Decode(v, n)) return false;
  if (loc.name[0] == '\0') return false;

  // The command code is stored low byte first: bytes 0x34 0x12 read as 0x1234. The length test
  // comes first, so a short inner frame is not read past its end and counts as no punch.
  const bool punch = innerLen >= CCommFrame::kHeaderSize &&
                     (innerBytes[0] | (innerBytes[1] << 8)) == COMM_CONST::TUNNEL_PUNCH_REQ;
  CUDPTunnal* t = nullptr;
  bool made = false;
  ITunnalHost* host = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    host = host_;
    const int i = IndexOf(loc.name, loc.kind);
    // Only a punch request may make a tunnel; other relayed frames need one that is listed
    // already.
    if (punch) {
      // The tunnel is kept when it points at the same server and the same peer, as it was made.
      if (i >= 0 && tunnels_[static_cast<size_t>(i)]->Liaison().addr == loc.serverAddr &&
          tunnels_[static_cast<size_t>(i)]->Peer().addr == loc.mapAddr) {
        t = tunnels_[static_cast<size_t>(i)];
      } else {
        liaison_address liaison;
        liaison.addr = loc.serverAddr;
        liaison.port = loc.serverPort;
        t = MakeLocked(liaison, address_info(loc.mapAddr, loc.mapPort), loc.name, loc.kind);
        made = true;
      }
    } else if (i >= 0) {
      t = tunnels_[static_cast<size_t>(i)];
    }
    if (t != nullptr) t->AddRef();
  }
  if (t == nullptr) return false;
  // A tunnel made for this request binds its socket now, so that it can answer at once.
  if (made && host != nullptr) host->ProcessAttachments();
  t->OnRelayed(frame, length, loc);
  t->Release();
  return !punch;
}

void CTunnalManager::Tick() {
  // The tunnels are ticked from a copy, without lock_. One that is removed meanwhile still gets
  // this tick, kept alive by the use taken here.
  std::vector<CUDPTunnal*> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (CUDPTunnal* t : tunnels_) {
      t->AddRef();
      all.push_back(t);
    }
  }
  for (CUDPTunnal* t : all) {
    t->Tick();
    t->Release();
  }
}

void CTunnalManager::DestroyAll() {
  std::lock_guard<std::mutex> g(lock_);
  while (!tunnels_.empty()) DropLocked(tunnels_.size() - 1);
}

size_t CTunnalManager::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return tunnels_.size();
}
