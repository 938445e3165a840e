#pragma once
// Pieces the connection tests share: an owner task that records what its connections tell it,
// and loopback sockets for the other side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hawser/peer_record.h"
#include "hawser/socket_base.h"
#include "hawser/task_base.h"
#include "hawser/task_manager.h"
#include "testing/loopback.h"

namespace hawser::test {

struct OwnerEvent {
  std::string what;
  int code = 0;
  std::string bytes;
};

class RecordingTask : public CTaskBase {
 public:
  explicit RecordingTask(uint8_t hashByte = 0, int32_t state = kTaskDownload) : CTaskBase(state, "") {
    if (hashByte) {
      InfoHashRecord r;
      r.kind = InfoHashRecord::kSingleFile;
      std::memset(r.hash, hashByte, 20);
      SetInfoHash(r);
    }
    SetRunState(kRunRunning);
  }
  int Start() override { return 0; }
  int OnMessage(int type, const uint8_t* b, uint32_t n, CSocketBase*, int deferred) override {
    Record(deferred ? "paced" : "msg", type, b, n);
    return 0;
  }
  // Closed before it is recorded: a test that sees the drop from another thread sees it done.
  void DropPeer(CSocketBase* c) override {
    if (c) c->Close();
    Record("drop");
  }
  void RetryRequest(CSocketBase*) override { Record("retry"); }
  void OnConnectionFailed(CSocketBase*) override { Record("failed"); }
  void OnHttpHandShake(CSocketBase*) override { Record("handshake"); }
  void OnDataConnected(CSocketBase*) override { Record("data-connected"); }
  void OnStreamEnd(const uint8_t* b, uint32_t n, CSocketBase*) override { Record("stream-end", 0, b, n); }
  int OnHandshake(const uint8_t* b, uint32_t n, CSocketBase*) override {
    Record("greeting", 0, b, n);
    return 0;
  }

  void Record(const std::string& what, int code = 0, const uint8_t* b = nullptr, uint32_t n = 0) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back({what, code, b ? std::string(reinterpret_cast<const char*>(b), n) : std::string()});
  }
  std::vector<OwnerEvent> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (auto& e : events_) n += e.what == what;
    return n;
  }
  // The bytes of every message of `code`, joined.
  std::string Joined(int code) {
    std::lock_guard<std::mutex> g(lock_);
    std::string s;
    for (auto& e : events_)
      if (e.what == "msg" && e.code == code) s += e.bytes;
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<OwnerEvent> events_;
};

inline bool WaitReady(int fd, short what, int ms = 5000) {
  pollfd p{fd, what, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Downloads by info-hash that the manager makes are recording tasks, kept in `made` as well.
inline void RecordDownloads(std::vector<RecordingTask*>& made) {
  Factories().hash = [&made](const uint8_t h[20], const std::string&) {
    auto t = std::make_shared<RecordingTask>(h[0]);
    made.push_back(t.get());
    return t;
  };
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
class LoopbackServer {
 public:
  LoopbackServer() : fd_(morvex::test::ListenOnLoopback(&port_, 64)) {}
  ~LoopbackServer() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // The next connection, or -1 after `ms`.
  int Accept(int ms = 5000) {
    if (!WaitReady(fd_, POLLIN, ms)) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  bool Write(int c, const std::string& s) { return ::write(c, s.data(), s.size()) == ssize_t(s.size()); }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
  std::vector<int> accepted_;
};

// A port on 127.0.0.1 that nobody listens on.
inline uint16_t ClosedPort() { return morvex::test::FreeLoopbackPort(SOCK_STREAM); }

inline std::unique_ptr<CPeerRecord> LoopbackPeer(uint16_t port, const char* id = nullptr) {
  return std::make_unique<CPeerRecord>(htonl(INADDR_LOOPBACK), htons(port), 0,
                                       reinterpret_cast<const uint8_t*>(id));
}

// A connection of type T to a fresh loopback server, connected, with the server's end.
template <typename T>
struct Pair {
  // `peerId`: the id the record of the remote peer carries (none: a standard peer).
  explicit Pair(RecordingTask* owner, const char* peerId = nullptr) {
    conn = std::make_shared<T>(LoopbackPeer(server.Port(), peerId), owner);
    EXPECT_EQ(conn->Connect(), 0);
    peer = server.Accept();
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(WaitReady(conn->Socket(), POLLOUT));
  }
  // Writes `bytes` from the server and lets the connection read once.
  int Feed(const std::string& bytes) {
    EXPECT_TRUE(server.Write(peer, bytes));
    EXPECT_TRUE(WaitReady(conn->Socket(), POLLIN));
    return conn->OnRead();
  }
  LoopbackServer server;
  std::shared_ptr<T> conn;
  int peer = -1;
};

}  // namespace hawser::test
