#pragma once
// A framed TCP stream to the server. Every frame written goes out behind a fixed 46-byte HTTP
// request head, and once the link has written anything it skips such a head before every frame
// it reads. Writes that would block wait in a queue for write readiness; idle links send
// keep-alives.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lanyard/CommConst.h"
#include "lanyard/ProtoAdapter.h"
#include "lanyard/Reactor.h"

class CTCPIO : public CProtoAdapter {
 public:
  static constexpr uint32_t kHeadSize = 46;
  static constexpr uint32_t kMaxFrame = 0x100000;
  static constexpr size_t kMaxQueued = 1000;
  // A queued entry's length is a 16-bit field on the server link: longer frames are refused.
  static constexpr uint32_t kMaxEntry = 0xFFFF;
  static_assert(COMM_CONST::kMaxSentFrame + kHeadSize == kMaxEntry);
  static constexpr uint32_t kKeepAliveTicks = 50;
  static constexpr uint32_t kIdleTicks = 600;
  static const unsigned char kHttpHead[kHeadSize];

  // `reactor` receives the write-readiness registrations; null when nobody waits for them (the
  // caller then drives OnWritable itself).
  explicit CTCPIO(CReactor* reactor = nullptr);
  ~CTCPIO() override;

  int handle_input(plat::SOCKET s, sockaddr_in* sender) override;
  int handle_output(const char* bytes, int len, bool queued) override;
  int send_to(const char* bytes, int len, uint32_t, uint16_t) override {
    return handle_output(bytes, len, true);
  }
  int handle_close(plat::SOCKET s) override;
  int handle_timeout(int ticks) override;
  char* get_frame() override { return reinterpret_cast<char*>(frame_.data()); }
  bool IsWriteBlocked() override { return writeBlocked_; }

  virtual void OnIdleTimeOut() {}
  virtual void OnHandleIOFailed() {}
  virtual bool IsKeepAliveWanted() = 0;
  virtual bool IsConnected() { return false; }
  // The socket became writable again.
  virtual void OnWritable();

  // Sends what is queued. A failed link is reported through OnHandleIOFailed only after the
  // send lock is released: the report takes the request manager's lock, which a reply handler
  // holds while it sends.
  int ProcessPendingWrite();

  // Takes a connected non-blocking socket (tests, and the transport once connected).
  void Attach(plat::SOCKET s) { socket_ = s; }
  bool HeadMode() const { return headMode_; }
  size_t QueuedCount() const { return queue_.size() + (current_ ? 1 : 0); }
  uint32_t IdleTicks() const { return idle_; }
  int LastError() const { return lastError_; }

 protected:
  // Bytes sent as they are, without the head (proxy negotiation).
  int SendRaw(const unsigned char* bytes, uint32_t len);
  void ResetRead() {
    frameRead_ = 0;
    headRead_ = 0;
  }
  // The keep-alive's own name; false when there is none to send.
  virtual bool KeepAliveName(char (&name)[16]);
  void SetReactor(CReactor* reactor) { reactor_ = reactor; }

 private:
  class Writer;
  struct PendingWrite {
    std::vector<unsigned char> bytes;
    size_t sent = 0;
  };
  int Enqueue(std::vector<unsigned char> bytes);
  // Under the send lock: -1 when the link failed.
  int DrainQueue();
  // Receives into `dst`; >0 bytes, 0 when nothing is there now, -1 when the link is gone.
  int Receive(unsigned char* dst, uint32_t want);

  CReactor* reactor_;
  // Set by the first write on whichever thread sends; read by the reactor's read loop.
  std::atomic<bool> headMode_{false};
  unsigned char head_[256] = {};
  uint32_t headRead_ = 0;
  std::vector<unsigned char> frame_;
  uint32_t frameRead_ = 0;
  bool frameComplete_ = false;
  std::deque<PendingWrite> queue_;
  std::unique_ptr<PendingWrite> current_;
  std::atomic<bool> writeBlocked_{false};
  Writer* writer_ = nullptr;
  uint32_t idle_ = 0;
  int lastError_ = 0;
};
