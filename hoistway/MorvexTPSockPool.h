#pragma once
// Connections of the block protocol, kept open for reuse: a socket given back stays in the pool
// for the next upload to the same host until it has been idle for 121 s. Reads its proxy
// settings from "Morvex.ini" when created.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hoistway/BlockingSocket.h"
#include "platform/sync.h"

namespace hoistway {

inline constexpr uint16_t kBlockProtocolPort = 16000;

class CMorvexTPSockPool {
 public:
  static constexpr uint32_t kIdleCloseMs = 121000;
  static constexpr uint32_t kSweepMs = 1000;

  CMorvexTPSockPool();
  ~CMorvexTPSockPool();
  CMorvexTPSockPool(const CMorvexTPSockPool&) = delete;
  CMorvexTPSockPool& operator=(const CMorvexTPSockPool&) = delete;

  // A free connected socket for the host, or a new connection; null when none can be made.
  CBlockingSocket* AllocateAConnectedSocket(const char* host);
  // Marks the socket free and stamps the time; a closed one is dropped.
  void ReleaseSocket(CBlockingSocket* socket);

  void SetProxy(int type, const char* host, int port, const char* user, const char* password);
  void SetProxyFromSettings();

  // Ends the sweeping thread and shuts down every connection, waking uploads blocked on them.
  void Stop();

  // How many connections the pool has opened, for tests.
  size_t ConnectionsOpened() const;

 private:
  struct Entry {
    std::unique_ptr<CBlockingSocket> socket;
    bool inUse = false;
    uint64_t stamp = 0;
  };
  struct Proxy {
    int type = 0;
    std::string host;
    int port = 0;
    bool hasUser = false, hasPassword = false;
    std::string user, password;
  };
  // What the sweeping thread shares with the pool; it outlives the pool if the thread lingers.
  struct State {
    mutable std::mutex lock;
    std::vector<Entry> entries;
    Proxy proxy;
    size_t opened = 0;
    bool stopped = false;
    plat::HANDLE stopEvent;
  };
  static void Sweep(State& state);

  std::shared_ptr<State> state_;
  plat::HANDLE thread_;
};

}  // namespace hoistway
