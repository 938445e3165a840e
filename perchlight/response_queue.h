#pragma once
// Engine reports on their way from the engine's threads to the tray's delivery thread.
// PutResponse only copies and appends under a short lock; the delivery thread takes the whole
// list at once and runs the handler for each copy with no lock held, so a handler may block
// (in a window's message, in a box) while the engine goes on reporting.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace perchlight {

using Record = std::vector<uint8_t>;
// A handler may take the record it is given (it is freed after the batch either way).
using RecordHandler = std::function<void(Record&)>;

// The length a report of `type` may have; false for one outside it.
bool ReportLengthAllowed(uint32_t type, uint32_t length);

class ResponseQueue {
 public:
  // `batchDone` runs on the delivery thread after each batch.
  explicit ResponseQueue(RecordHandler handler, std::function<void()> batchDone = {});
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
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Record> queue;
    bool running = true;
    std::mutex stopLock;
    bool stop = false;
    std::mutex doneLock;
    std::condition_variable doneWake;
    bool done = false;
    RecordHandler handler;
    std::function<void()> batchDone;
  };
  static void Deliver(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace perchlight
