/*
 * Carries frames over one non-blocking stream socket. Inbound, handle_input gathers an optional
 * fixed-size head, the frame header and the body over as many calls as they take, and returns the
 * length once a frame is whole. Outbound, handle_output puts the HTTP head before each frame and
 * queues both as one entry; DrainQueue sends until the socket blocks, and a Writer resumes it when
 * the socket is writable. Write failures are reported through OnHandleIOFailed after the send lock
 * is released. handle_close drops the partial input and the queued output, so nothing carries over
 * to the next connection.
 */
#include "lanyard/TCPIO.h"

#include <sys/socket.h>

#include <cstring>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/LayerServices.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

// The closing NUL is sent too, since kHeadSize bytes are copied whole. The receiving side counts
// off the same number of bytes and does not compare their content.
const unsigned char CTCPIO::kHttpHead[CTCPIO::kHeadSize] = {
    'G', 'E', 'T', ' ', '/', 'h',  't',  't', 'p', 't',  's',  't',  ' ',  'H', 'T', 'T',
    'P', '/', '1', '.', '0', '\r', '\n', 'C', 'o', 'n',  't',  'e',  'n',  't', '-', 'L',
    'e', 'n', 'g', 't', 'h', ':',  ' ',  '0', ' ', '\r', '\n', '\r', '\n', '\0'};

// Waits once for the link's socket to become writable.
class CTCPIO::Writer : public CReactorHandler {
 public:
  explicit Writer(CTCPIO* link) : link_(link) {}
  int handle_output(plat::SOCKET) override {
    if (link_ == nullptr) return 0;
    {
      // Fires once: the next blocked write needs a registration of its own.
      plat::CritSecLock g(link_->SendLock());
      if (link_->writer_ == this) link_->writer_ = nullptr;
    }
    // Called outside the send lock, because it ends in ProcessPendingWrite, which takes the lock
    // itself and may report a failure.
    link_->OnWritable();
    return 0;
  }
  // Called before unregistering: a call that still arrives then returns without touching the link.
  void Forget() { link_ = nullptr; }

 private:
  CTCPIO* link_;
};

// The buffer has its full size from the start, so each length handle_input accepts fits without
// growing it.
CTCPIO::CTCPIO(CReactor* reactor) : reactor_(reactor), frame_(kMaxFrame) {}

CTCPIO::~CTCPIO() {
  if (writer_ != nullptr) {
    writer_->Forget();
    if (reactor_ != nullptr) reactor_->unregister_comm_handler(socket_, writer_, true);
    writer_ = nullptr;
  }
  if (socket_ != plat::INVALID_SOCKET) CTCPIO::handle_close(socket_);
}

// Returns the bytes read, 0 when nothing is there yet, or -1 when the link is over; lastError_ 0
// tells an orderly close from an error. `want` must be above 0, as recv answers 0 to an empty
// request and that would pass for a close.
int CTCPIO::Receive(unsigned char* dst, uint32_t want) {
  int n = plat::recv(socket_, dst, static_cast<int>(want), 0);
  if (n > 0) return n;
  if (n == 0) {
    // An orderly close by the peer: the link is over.
    lastError_ = 0;
    return -1;
  }
  lastError_ = plat::WSAGetLastError();
  if (lastError_ == plat::WSAEWOULDBLOCK) {
    CTraceManager::Instance()->Trace(3, "CTCPIO::handle_input read 0 pending\n");
    return 0;
  }
  return -1;
}

// Returns the frame's length when complete, 0 when more is needed, -1 when the link must end.
// Without a head, a frame of 100 bytes arriving as 60 and 40, its header within the first part,
// gives 0 and then 100; the second call goes straight to the body because frameRead_ is kept.
int CTCPIO::handle_input(plat::SOCKET s, sockaddr_in* sender) {
  CTraceManager::Instance()->Trace(0, "CTCPIO::handle_input :%d", s);
  if (s != socket_ || socket_ == plat::INVALID_SOCKET) {
    ResetRead();
    return -1;
  }
  // A stream names no sender per frame, so the caller gets zeros.
  if (sender != nullptr) std::memset(sender, 0, sizeof(*sender));
  auto failed = [this] {
    ResetRead();
    CTraceManager::Instance()->Trace(3, "CTCPIO::handle_input read headlen failed error %d\n", lastError_);
    return -1;
  };
  // handle_output switches headMode_ on. The test for frameRead_ 0 keeps the rest of a half-read
  // frame from being taken for a head when that happens in between.
  if (headMode_ && frameRead_ == 0 && headRead_ < kHeadSize) {
    int n = Receive(head_ + headRead_, kHeadSize - headRead_);
    if (n < 0) return failed();
    if (n == 0) return 0;
    headRead_ += static_cast<uint32_t>(n);
    if (headRead_ < kHeadSize) {
      CTraceManager::Instance()->Trace(0, "CTCPIO::handle_input read http head need continue\n");
      return 0;
    }
    CTraceManager::Instance()->Trace(0, "CTCPIO::handle_input read http head suc\n");
  }
  if (frameRead_ < CCommFrame::kHeaderSize) {
    frameComplete_ = false;
    int n = Receive(frame_.data() + frameRead_, CCommFrame::kHeaderSize - frameRead_);
    if (n < 0) return failed();
    if (n == 0) return 0;
    frameRead_ += static_cast<uint32_t>(n);
    if (frameRead_ < CCommFrame::kHeaderSize) return 0;
  }
  const uint32_t total = CCommFrame::HeaderLength(frame_.data());
  // The length comes from the peer and is checked before use: a larger one would write past
  // frame_, a smaller one would pass as a frame shorter than its own header.
  if (total > kMaxFrame || total < CCommFrame::kHeaderSize) {
    ResetRead();
    CTraceManager::Instance()->Trace(3, "CTCPIO::handle_input lfrmAllLen invalid socket will closed\n");
    return -1;
  }
  // A frame of just a header skips this read, which would otherwise ask for 0 bytes.
  if (frameRead_ < total) {
    int n = Receive(frame_.data() + frameRead_, total - frameRead_);
    if (n < 0) return failed();
    if (n == 0) return 0;
    frameRead_ += static_cast<uint32_t>(n);
  }
  if (frameRead_ < total) return 0;
  frameComplete_ = true;
  ResetRead();
  // Only a whole frame restarts the idle count; partial data does not.
  idle_ = 0;
  return static_cast<int>(total);
}

// Returns `len` once the frame is queued, even if bytes still wait for the socket; 0 when it was
// refused or dropped; -1 when the link is unusable.
int CTCPIO::handle_output(const char* bytes, int len, bool) {
  if (socket_ == plat::INVALID_SOCKET || !IsConnected()) return -1;
  if (bytes == nullptr || len < 0) return -1;
  headMode_ = true;
  if (static_cast<uint32_t>(len) + kHeadSize > kMaxEntry) {
    // Cut short it would leave the server reading garbage as the next frame.
    CTraceManager::Instance()->Trace(3, "CTCPIO::handle_output frame of %d bytes refused\n", len);
    return 0;
  }
  // Head and frame share one entry, so a frame from another thread cannot come between them.
  std::vector<unsigned char> entry(kHeadSize + static_cast<size_t>(len));
  std::memcpy(entry.data(), kHttpHead, kHeadSize);
  if (len > 0) std::memcpy(entry.data() + kHeadSize, bytes, static_cast<size_t>(len));
  int r = Enqueue(std::move(entry));
  if (r < 0) return -1;
  return r == 0 ? 0 : len;
}

// Sends without the head, leaves headMode_ alone and does not ask IsConnected.
int CTCPIO::SendRaw(const unsigned char* bytes, uint32_t len) {
  if (socket_ == plat::INVALID_SOCKET || len > kMaxEntry) return -1;
  int r = Enqueue(std::vector<unsigned char>(bytes, bytes + len));
  return r < 0 ? -1 : (r == 0 ? 0 : static_cast<int>(len));
}

// 1 queued, 0 dropped (queue full), -1 the link failed.
int CTCPIO::Enqueue(std::vector<unsigned char> bytes) {
  int r = 0;
  {
    plat::CritSecLock g(SendLock());
    // The entry being sent sits in current_ and does not count towards the limit.
    if (queue_.size() >= kMaxQueued) return 0;
    queue_.push_back(PendingWrite{std::move(bytes), 0});
    r = DrainQueue();
  }
  // Reported after the lock is released, since closing the link takes the send lock again.
  if (r == -1) {
    OnHandleIOFailed();
    return -1;
  }
  return 1;
}

// 0 means either all sent or waiting for the socket; writeBlocked_ tells which.
int CTCPIO::ProcessPendingWrite() {
  int r = 0;
  {
    plat::CritSecLock g(SendLock());
    r = DrainQueue();
  }
  if (r == -1) OnHandleIOFailed();
  return r;
}

// The caller must hold the send lock. current_ keeps a partly sent entry between calls: if 600 of
// 1000 bytes went out before the socket blocked, the next call goes on at offset 600 with the
// remaining 400, ahead of anything queued later.
int CTCPIO::DrainQueue() {
  CTraceManager::Instance()->Trace(1, "CTCPIO::ProcessPendingWrite");
  while (current_ || !queue_.empty()) {
    if (!current_) {
      current_ = std::make_unique<PendingWrite>(std::move(queue_.front()));
      queue_.pop_front();
    }
    while (current_->sent < current_->bytes.size()) {
      int n = plat::send(socket_, current_->bytes.data() + current_->sent,
                         static_cast<int>(current_->bytes.size() - current_->sent), 0);
      if (n > 0) {
        current_->sent += static_cast<size_t>(n);
        continue;
      }
      // A send of 0 bytes sets no error code, so it is treated as a full socket.
      int err = n == 0 ? plat::WSAEWOULDBLOCK : plat::WSAGetLastError();
      if (err != plat::WSAEWOULDBLOCK) {
        lastError_ = err;
        writeBlocked_ = false;
        return -1;
      }
      // One Writer at a time. If the reactor refuses it, writer_ stays null and the next blocked
      // write tries again.
      if (writer_ == nullptr && reactor_ != nullptr) {
        Writer* w = new Writer(this);
        if (reactor_->register_comm_handler(socket_, w, true)) {
          writer_ = w;
        } else {
          delete w;
        }
      }
      writeBlocked_ = true;
      return 0;
    }
    current_.reset();
  }
  writeBlocked_ = false;
  return 0;
}

void CTCPIO::OnWritable() {
  writeBlocked_ = false;
  ProcessPendingWrite();
}

// Without system information or an own name it returns false, and the keep-alive goes out without
// the name attribute.
bool CTCPIO::KeepAliveName(char (&name)[16]) {
  ISystemInfo* info = CLayerServices::SystemInfo();
  return info != nullptr && info->GetOwnName(name);
}

// Counts the ticks since the last whole frame. With `ticks` of 1, a keep-alive goes out at each
// multiple of kKeepAliveTicks below kIdleTicks; from there on OnIdleTimeOut is called each time
// until the count restarts.
int CTCPIO::handle_timeout(int ticks) {
  if (!IsKeepAliveWanted()) return 0;
  uint64_t sum = uint64_t(idle_) + uint32_t(ticks);
  // Added in 64 bits so that an overflow is seen and restarts the count at 0.
  idle_ = sum >= 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(sum);
  if (idle_ >= kIdleTicks) {
    OnIdleTimeOut();
  } else if (idle_ >= kKeepAliveTicks && idle_ % kKeepAliveTicks == 0) {
    CCommFrame frame(COMM_CONST::KEEP_ALIVE, static_cast<uint32_t>(GetSerialNumber()));
    char name[16] = {};
    if (KeepAliveName(name))
      frame.AddAttribute(COMM_CONST::E164NAME, name, static_cast<uint32_t>(strlen(name)));
    uint32_t length = 0;
    const unsigned char* bytes = frame.GetFrameBuffer(length);
    handle_output(reinterpret_cast<const char*>(bytes), static_cast<int>(length), true);
  }
  return 0;
}

// The partial frame is dropped even when `s` is not the current socket. Returns 1 when it closed
// the link and -1 otherwise, so a second call for the same socket does nothing more.
int CTCPIO::handle_close(plat::SOCKET s) {
  std::memset(frame_.data(), 0, 4);
  frameRead_ = 0;
  if (s != socket_ || socket_ == plat::INVALID_SOCKET) return -1;
  CTraceManager::Instance()->Trace(0, "handle_close sock %d", s);
  headRead_ = 0;
  // Done while socket_ is still valid, because the reactor finds the registration by it.
  if (writer_ != nullptr) {
    writer_->Forget();
    if (reactor_ != nullptr) reactor_->unregister_comm_handler(socket_, writer_, true);
    writer_ = nullptr;
  }
  plat::shutdown(socket_, SHUT_RDWR);
  plat::closesocket(socket_);
  socket_ = plat::INVALID_SOCKET;
  {
    // What was queued for the old connection must not go out on the next one.
    plat::CritSecLock g(SendLock());
    queue_.clear();
    current_.reset();
    writeBlocked_ = false;
  }
  return 1;
}
