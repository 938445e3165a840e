#pragma once
// Dispatcher threads: they wait for the network events of their sockets, call the handlers,
// release paced requests, call each socket's one-second timer and delete closed sockets.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "hawser/socket_base.h"
#include "platform/socket.h"
#include "platform/sync.h"

namespace hawser {

class CSocketDispatcher : public std::enable_shared_from_this<CSocketDispatcher> {
 public:
  enum RunFlag : int32_t { kDispatcherRunning = 0, kDispatcherStopped = 2 };
  static constexpr uint32_t kWaitMs = 55, kStopWaitMs = 5000, kTimerMs = 1000;
  static constexpr size_t kMaxQueuedUploads = 64;  // per connection

  CSocketDispatcher();
  CSocketDispatcher(const CSocketDispatcher&) = delete;
  CSocketDispatcher& operator=(const CSocketDispatcher&) = delete;

  // slot 0
  virtual ~CSocketDispatcher();
  // slots 1-4
  // 0 added, 1 full, -1 no event object, -2 SelectEvents failed.
  virtual int AddSocket(const std::shared_ptr<CSocketBase>& s) = 0;
  virtual int CollectEvents(plat::WSAEVENT* array, int capacity) = 0;
  virtual void Start();
  virtual int ProcessEvents() = 0;

  // Stops the thread; one still running after five seconds is left to run on its own (it holds
  // this object). Then closes every socket still held, telling the owners.
  void Stop();
  void Wake() { plat::SetEvent(wake_); }
  int ActiveCount() const { return activeCount_.load(); }
  size_t PendingCount();
  int32_t RunFlag() const { return runFlag_.load(); }
  uint32_t DroppedUploads() const { return droppedUploads_.load(); }
  // The objects in serving order (tests); taken on the dispatcher thread or after Stop.
  std::vector<std::shared_ptr<CSocketBase>> ActiveSockets() const;

  // ---- paced requests ----
  void QueueDownload(const std::shared_ptr<CSocketBase>& conn, const uint8_t request[kPacedRequestSize]);
  // False when the request was not queued (a duplicate, or the connection has too many).
  bool QueueUpload(const std::shared_ptr<CSocketBase>& conn, const uint8_t request[kPacedRequestSize]);
  size_t QueuedDownloads();
  size_t QueuedUploads();
  void DownloadPacingStep();
  void UploadPacingStep();
  // How long the loop may wait for socket events: kWaitMs, or less while this dispatcher holds
  // paced requests whose release is due sooner (a release would otherwise slip by a whole wait).
  uint32_t WaitMs();

  // ---- pass steps (dispatcher thread; public for the tests that drive a pass by hand) ----
  void CommonSteps();
  void Housekeeping();
  void Reap();
  void Activate();

 protected:
  struct Entry {
    std::shared_ptr<CSocketBase> socket;
    plat::WSAEVENT event;  // none for the shared kind
  };
  struct PacedRequest {
    std::shared_ptr<CSocketBase> conn;
    std::array<uint8_t, kPacedRequestSize> bytes;
  };
  virtual void Loop() = 0;
  // Adds to the pending list under the dispatcher lock; the loop activates it.
  int AddPending(const std::shared_ptr<CSocketBase>& s, const plat::WSAEVENT& event, bool ownEvent,
                 size_t limit);
  bool IsActive(const CSocketBase* s) const;
  void RemoveQueued(const CSocketBase* s);
  // Runs the handler of one object with the events its socket reports.
  int Serve(Entry& e);

  std::vector<Entry> active_;  // dispatcher thread only
  std::vector<std::shared_ptr<CSocketBase>> closed_;
  std::mutex lock_;  // dispatcher lock: pending list and adding
  std::vector<Entry> pending_;
  std::mutex queueLock_;
  std::deque<PacedRequest> downloads_, uploads_;
  std::atomic<int32_t> runFlag_{kDispatcherStopped};
  std::atomic<bool> startedOnce_{false};
  plat::HANDLE thread_;
  std::atomic<plat::DWORD> threadId_{0};
  plat::HANDLE stop_, wake_;
  plat::WSAEVENT shared_;
  std::atomic<int> activeCount_{0};
  uint32_t lastTimer_ = 0;
  bool more_ = false;  // the last pass left sockets with bytes to send
  std::atomic<uint32_t> droppedUploads_{0};
};

// One shared event for up to 126 sockets: every TCP connection and per-peer UDP socket.
class CSharedEventDispatcher : public CSocketDispatcher {
 public:
  static constexpr size_t kCapacity = 126;
  int AddSocket(const std::shared_ptr<CSocketBase>& s) override;
  int CollectEvents(plat::WSAEVENT* array, int capacity) override;
  void Start() override;
  int ProcessEvents() override;

 protected:
  void Loop() override;

 private:
  static constexpr uint32_t kPassMs = 5;
  // The pause after a pass: up to 5 ms after the tick the pass was due, not 5 ms after it ended.
  void PauseAfterPass();
  uint64_t passDue_ = 0;  // platform tick; touched by the dispatcher's thread only
};

// One event per socket; for the few sockets that need their own thread.
class CPerSocketDispatcher : public CSocketDispatcher {
 public:
  // Two wait slots go to the stop and wake events.
  static constexpr size_t kCapacity = plat::MAXIMUM_WAIT_OBJECTS - 2;
  int AddSocket(const std::shared_ptr<CSocketBase>& s) override;
  int CollectEvents(plat::WSAEVENT* array, int capacity) override;
  int ProcessEvents() override;
};

// The engine's shared UDP channel.
class CChannelDispatcher : public CPerSocketDispatcher {
 protected:
  void Loop() override;
};

// The listening socket and the rendezvous link.
class CListenDispatcher : public CPerSocketDispatcher {
 protected:
  void Loop() override;
};

// Engine-wide pacing of block requests: the intervals and the ticks of the last release are
// shared by every dispatcher, so at most one request of each kind goes out per interval.
struct PacingState {
  std::atomic<int32_t> downloadInterval{100};
  std::atomic<int32_t> uploadInterval{100};
  std::atomic<uint32_t> lastDownload{0};
  std::atomic<uint32_t> lastUpload{0};
  void Reset();
};
PacingState& Pacing();

}  // namespace hawser
