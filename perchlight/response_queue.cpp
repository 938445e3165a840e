#include "perchlight/response_queue.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "hawser/engine_records.h"
#include "perchlight/tray_log.h"

namespace perchlight {

bool ReportLengthAllowed(uint32_t type, uint32_t length) {
  switch (type) {
    case hawser::RespTaskStatus:
      return length >= hawser::status::kSize && length <= hawser::status::kReportBufferSize;
    case hawser::RespTaskRemoved:
      return length == hawser::removed::kSize;
    case hawser::RespTaskAdded:
      return length == 16;
    case hawser::RespNotice:
      return length == hawser::notice::kSize;
    default:  // ignored on delivery, but never read past what a report may be
      return length >= 8 && length <= hawser::status::kReportBufferSize;
  }
}

namespace {
// A report is at most 1 KiB: a chunk holds 64 of the largest.
constexpr size_t kChunkBytes = size_t{64} << 10;
static_assert(kChunkBytes >= hawser::status::kReportBufferSize);
// Emptied chunks kept for later batches (8 MiB): the two buffers of before kept up to 4 MiB each.
// A burst gathers for half a millisecond, some 5,000 of the largest reports at the engine's pace.
constexpr size_t kKeptChunks = 128;
}  // namespace

ResponseQueue::ResponseQueue(RecordHandler handler, BatchHandler batchDone)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->batchDone = std::move(batchDone);
  thread_ = std::thread(Deliver, state_);
}

ResponseQueue::~ResponseQueue() { Stop(); }

bool ResponseQueue::Put(const void* record) {
  if (!record) return false;
  const auto* bytes = static_cast<const uint8_t*>(record);
  uint32_t length = hawser::GetLE32(bytes);
  // The length word comes first; the type is read only once the length says it is there.
  if (length < 8 || length > hawser::status::kReportBufferSize) return false;
  if (!ReportLengthAllowed(hawser::GetLE32(bytes + 4), length)) return false;
  bool wake;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->running) return false;
    // The delivery thread takes the whole queue at once: one wake-up per batch is enough.
    wake = state_->queuedCount == 0 && !state_->gathering;
    std::vector<Chunk>& queued = state_->queued;
    if (queued.empty() || queued.back().capacity() - queued.back().size() < length) {
      queued.emplace_back();
      {
        std::lock_guard<std::mutex> sg(state_->spareLock);
        if (!state_->spare.empty()) {
          queued.back().swap(state_->spare.back());
          state_->spare.pop_back();
        }
      }
      if (queued.back().capacity() < kChunkBytes) queued.back().reserve(kChunkBytes);
    }
    queued.back().insert(queued.back().end(), bytes, bytes + length);
    ++state_->queuedCount;
  }
  if (wake) state_->wake.notify_one();
  return true;
}

size_t ResponseQueue::Pending() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->queuedCount;
}

namespace {

// A batch this large shows a burst (a report now and then comes alone).
constexpr size_t kBurstReports = 16;
constexpr auto kBurstGathering = std::chrono::microseconds(500);

}  // namespace

void ResponseQueue::Deliver(std::shared_ptr<State> s) {
  // Swapped with the queue's list, so the two take turns and both keep their room.
  std::vector<Chunk> batch;
  bool burst = false;
  for (;;) {
    if (burst) {
      // The engine reports its tasks all at once: a short pause lets the rest of such a burst
      // gather, so it costs the engine's threads one wake-up of this thread instead of dozens.
      {
        std::lock_guard<std::mutex> g(s->lock);
        s->gathering = true;
      }
      std::this_thread::sleep_for(kBurstGathering);
    }
    size_t count;
    {
      std::unique_lock<std::mutex> g(s->lock);
      s->gathering = false;
      s->wake.wait(g, [&] { return !s->running || s->queuedCount != 0; });
      if (!s->running) break;
      batch.swap(s->queued);
      count = s->queuedCount;
      s->queuedCount = 0;
    }
    burst = count >= kBurstReports;
    for (Chunk& chunk : batch) {
      size_t delivered = 0;  // bytes of the reports handled
      ForEachReport(chunk, [&](RecordView r) {
        if (s->stop.load(std::memory_order_relaxed)) return;
        delivered = static_cast<size_t>(r.data() - chunk.data()) + r.size();
        try {
          s->handler(r);
        } catch (const std::exception& e) {
          TrayLog("report of type %u failed: %s", hawser::GetLE32(r.data() + 4), e.what());
        } catch (...) {
          TrayLog("report of type %u failed", hawser::GetLE32(r.data() + 4));
        }
      });
      chunk.resize(delivered);
      if (s->batchDone) {
        try {
          s->batchDone(chunk);
        } catch (...) {
          TrayLog("the hand-over of a batch of reports failed");
        }
      }
      // At once, not after the batch: the engine's threads fill chunks meanwhile, and one they
      // had to allocate would be fresh pages.
      if (chunk.capacity() >= kChunkBytes) {  // not an empty one batchDone gave in exchange
        chunk.clear();
        std::lock_guard<std::mutex> g(s->spareLock);
        if (s->spare.size() < kKeptChunks) s->spare.push_back(std::move(chunk));
      }
    }
    batch.clear();  // frees the chunks not kept, with no lock held
  }
  std::lock_guard<std::mutex> g(s->doneLock);
  s->done = true;
  s->doneWake.notify_all();
}

void ResponseQueue::Stop(unsigned waitMs) {
  if (!thread_.joinable()) return;
  state_->stop = true;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->running = false;
    state_->queued.clear();
    state_->queuedCount = 0;
  }
  state_->wake.notify_all();
  std::unique_lock<std::mutex> g(state_->doneLock);
  if (state_->doneWake.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return state_->done; })) {
    g.unlock();
    thread_.join();
  } else {
    g.unlock();
    TrayLog("the delivery thread did not end in time; left to end on its own");
    thread_.detach();
  }
}

}  // namespace perchlight
