#pragma once
// Engine reports on their way from the engine's threads to the tray's delivery thread.
// PutResponse only copies and appends under a short lock; the delivery thread takes the whole
// list at once and runs the handler for each copy with no lock held, so a handler may block
// (in a window's message, in a box) while the engine goes on reporting. Copies lie back to back
// in chunks of a fixed room that go round between the two sides: a report costs no allocation,
// and the engine's thread writes into memory that was in use a moment ago instead of growing a
// buffer into fresh pages.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/byte_order.h"

namespace perchlight {

using Record = std::vector<uint8_t>;
// One report's bytes, valid for the handler's call only.
using RecordView = std::span<const uint8_t>;
using RecordHandler = std::function<void(RecordView)>;

// Calls `f` with each report of `bytes`, reports back to back, each led by its length word (as
// the queue checked it when it took the report).
template <class F>
void ForEachReport(const std::vector<uint8_t>& bytes, F&& f) {
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    uint32_t length = plat::GetLE32(bytes.data() + at);
    if (length < 8 || length > bytes.size() - at) return;
    f(RecordView(bytes.data() + at, length));
    at += length;
  }
}

// Runs on the delivery thread after each chunk of a batch with the reports delivered from it,
// back to back; it may take the buffer away by swapping another one in.
using BatchHandler = std::function<void(std::vector<uint8_t>& batch)>;

// The length a report of `type` may have; false for one outside it.
bool ReportLengthAllowed(uint32_t type, uint32_t length);

class ResponseQueue {
 public:
  explicit ResponseQueue(RecordHandler handler, BatchHandler batchDone = {});
  ~ResponseQueue();
  ResponseQueue(const ResponseQueue&) = delete;
  ResponseQueue& operator=(const ResponseQueue&) = delete;

  // False for a null record or one whose length does not suit its type (nothing queued).
  bool Put(const void* record);
  // Stops the delivery thread: the batch in hand ends after its current record, what is still
  // queued is dropped. Waits up to `waitMs`; a thread that is stuck in a handler is left to end
  // on its own (it holds its own share of the state).
  void Stop(unsigned waitMs = 5000);
  size_t Pending() const;

 private:
  using Chunk = std::vector<uint8_t>;
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Chunk> queued;  // under the lock: filled in order, the last takes the next report
    size_t queuedCount = 0;     // under the lock
    std::mutex spareLock;       // apart, so that returning chunks does not hold up reports
    std::vector<Chunk> spare;   // under spareLock: emptied chunks with their room
    bool running = true;
    bool gathering = false;  // under the lock: the delivery thread lets a burst gather, unwoken
    std::atomic<bool> stop{false};
    std::mutex doneLock;
    std::condition_variable doneWake;
    bool done = false;
    RecordHandler handler;
    BatchHandler batchDone;
  };
  static void Deliver(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace perchlight
