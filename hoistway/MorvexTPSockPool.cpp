/*
 * Lends out block protocol connections by raw pointer while the pool keeps owning them. Allocation
 * reuses a free entry for the same host or opens a new connection, through the proxy if one is
 * set; release marks the entry free again, and a background thread sweeps out idle or closed ones.
 * The list, the proxy and the stop flag sit in one shared state behind one lock, which is not held
 * while connecting. Once stopped, the pool hands out nothing more.
 */
#include "hoistway/MorvexTPSockPool.h"

#include <algorithm>
#include <cstdlib>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/thread.h"
#include "scrivener/TraceManager.h"

namespace hoistway {

CMorvexTPSockPool::CMorvexTPSockPool() : state_(std::make_shared<State>()) {
  state_->stopEvent = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
  SetProxyFromSettings();
  // The thread captures its own reference to the state and not the pool, so a sweep still running
  // after the destructor's 2 s wait touches live memory.
  std::shared_ptr<State> state = state_;
  thread_ = plat::CreateThread([state]() -> plat::DWORD {
    while (plat::WaitForSingleObject(state->stopEvent, kSweepMs) == plat::WAIT_TIMEOUT) {
      Sweep(*state);
    }
    return 0;
  });
}

CMorvexTPSockPool::~CMorvexTPSockPool() {
  Stop();
  plat::StopThread(thread_, 2000);
}

void CMorvexTPSockPool::Sweep(State& state) {
  // Sockets leave the lock before they are closed, so that a close never holds up allocations.
  std::vector<std::unique_ptr<CBlockingSocket>> idle;
  {
    std::lock_guard<std::mutex> g(state.lock);
    // Read under the lock, as the stamps are written, so no stamp is later than this and the
    // unsigned difference cannot wrap. A socket released at 10000 goes in the first sweep at or
    // after 131000.
    const uint64_t now = plat::GetTickCount64();
    for (auto it = state.entries.begin(); it != state.entries.end();) {
      if (!it->inUse && (now - it->stamp >= kIdleCloseMs || !it->socket->IsConnected())) {
        idle.push_back(std::move(it->socket));
        it = state.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

CBlockingSocket* CMorvexTPSockPool::AllocateAConnectedSocket(const char* host) {
  CTraceManager::Instance()->Trace(0, "CMorvexTPSockPool::AllocateAConnectedSocket\n");
  if (host == nullptr) return nullptr;
  Proxy proxy;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->stopped) return nullptr;
    for (Entry& e : state_->entries) {
      if (!e.inUse && e.socket->IsConnected() && e.socket->Host() == host) {
        e.inUse = true;
        e.stamp = plat::GetTickCount64();
        return e.socket.get();
      }
    }
    // Copied so that the slow connect below runs without the lock and a concurrent SetProxy cannot
    // change the strings in use.
    proxy = state_->proxy;
  }
  auto socket = std::make_unique<CBlockingSocket>(host, kBlockProtocolPort);
  std::unique_ptr<CAsyncProxySocketLayer> layer;
  if (proxy.type != 0) {
    layer = std::make_unique<CAsyncProxySocketLayer>(socket.get());
    layer->SetProxy(proxy.type, proxy.host.c_str(), proxy.port, proxy.hasUser ? proxy.user.c_str() : nullptr,
                    proxy.hasPassword ? proxy.password.c_str() : nullptr);
  }
  if (!socket->Open(std::move(layer))) {
    CTraceManager::Instance()->Trace(0, "CMorvexTPSockPool::AllocateAConnectedSocket failed return NULL\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> g(state_->lock);
  // Stop may have run during the connect; its shutdown loop did not see this socket, so it is
  // dropped here instead of being added.
  if (state_->stopped) return nullptr;
  ++state_->opened;
  CBlockingSocket* out = socket.get();
  // The vector may move its entries as it grows, but the socket itself stays put on the heap, so
  // the pointer handed out remains valid.
  state_->entries.push_back(Entry{std::move(socket), true, plat::GetTickCount64()});
  return out;
}

void CMorvexTPSockPool::ReleaseSocket(CBlockingSocket* socket) {
  if (socket == nullptr) return;
  // Declared before the guard, so it is destroyed after the unlock and the close happens outside
  // the lock.
  std::unique_ptr<CBlockingSocket> closed;
  std::lock_guard<std::mutex> g(state_->lock);
  for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
    if (it->socket.get() != socket) continue;
    if (!socket->IsConnected()) {
      closed = std::move(it->socket);
      state_->entries.erase(it);
    } else {
      it->inUse = false;
      it->stamp = plat::GetTickCount64();
    }
    return;
  }
}

void CMorvexTPSockPool::SetProxy(int type, const char* host, int port, const char* user,
                                 const char* password) {
  Proxy p;
  // A null host leaves the default proxy of type 0, which makes later connections direct.
  if (host == nullptr) {
    CTraceManager::Instance()->Trace(3, "SetProxy error pProxyHost is NULL\n");
  } else {
    p.type = type;
    p.host = host;
    p.port = port;
    p.hasUser = user != nullptr;
    p.hasPassword = password != nullptr;
    if (user) p.user = user;
    if (password) p.password = password;
  }
  std::lock_guard<std::mutex> g(state_->lock);
  state_->proxy = p;
}

void CMorvexTPSockPool::SetProxyFromSettings() {
  const std::string file = plat::GetProgramDir() + "Morvex.ini";
  char type[256] = {}, server[256] = {}, port[256] = {}, user[256] = {}, password[256] = {};
  plat::GetPrivateProfileString("IPConfig", "ProxyType", "", type, sizeof type, file.c_str());
  plat::GetPrivateProfileString("IPConfig", "ProxyServer", "", server, sizeof server, file.c_str());
  plat::GetPrivateProfileString("IPConfig", "ProxyPort", "", port, sizeof port, file.c_str());
  plat::GetPrivateProfileString("IPConfig", "ProxyUserName", "", user, sizeof user, file.c_str());
  plat::GetPrivateProfileString("IPConfig", "ProxyPsw", "", password, sizeof password, file.c_str());
  const int proxyType = std::atoi(type);
  const int proxyPort = std::atoi(port);
  // Text that is not a number reads as 0, so an incomplete or malformed entry leaves the current
  // proxy unchanged.
  if (proxyType == 0 || server[0] == '\0' || proxyPort == 0) return;
  SetProxy(proxyType, server, proxyPort, user[0] ? user : nullptr, password[0] ? password : nullptr);
}

void CMorvexTPSockPool::Stop() {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->stopped = true;
  plat::SetEvent(state_->stopEvent);
  // Entries are shut down but not erased, because uploads may still hold pointers to them.
  for (Entry& e : state_->entries) e.socket->Shutdown();
}

size_t CMorvexTPSockPool::ConnectionsOpened() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->opened;
}

}  // namespace hoistway
