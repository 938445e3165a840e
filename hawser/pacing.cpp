// Release of paced block requests by the dispatchers, at an interval that follows the rate.
#include <algorithm>
#include <cstring>

#include "hawser/engine_utils.h"
#include "hawser/rate_meter.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_base.h"
#include "platform/clock.h"

namespace hawser {

namespace {
constexpr int32_t kMaxInterval = 1000;
constexpr uint32_t kDefaultUploadCap = 40960;
constexpr int kMsgRequest = 6;

// Claims the engine-wide release for this interval; false when it is not due or another
// dispatcher took it first.
bool ClaimInterval(std::atomic<uint32_t>& last, int32_t interval, uint32_t now) {
  uint32_t seen = last.load();
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps: a stamp of
  // 0xFFFFFFF0 and a now of 0x10 give 32 ms.
  if (now - seen < static_cast<uint32_t>(interval)) return false;
  // A dispatcher whose loaded stamp has been replaced meanwhile fails the exchange, so the same
  // interval is not spent twice.
  return last.compare_exchange_strong(seen, now);
}
}  // namespace

void PacingState::Reset() {
  downloadInterval = 100;
  uploadInterval = 100;
  lastDownload = 0;
  lastUpload = 0;
}

// A single instance is shared by the dispatchers, so intervals and stamps pace the engine as a
// whole, not each queue by itself.
PacingState& Pacing() {
  static PacingState p;
  return p;
}

void CSocketDispatcher::QueueDownload(const std::shared_ptr<CSocketBase>& conn,
                                      const uint8_t request[kPacedRequestSize]) {
  PacedRequest r{conn, {}};
  std::memcpy(r.bytes.data(), request, kPacedRequestSize);
  std::lock_guard<std::mutex> g(queueLock_);
  downloads_.push_back(std::move(r));
}

bool CSocketDispatcher::QueueUpload(const std::shared_ptr<CSocketBase>& conn,
                                    const uint8_t request[kPacedRequestSize]) {
  // One lock spans the duplicate check, the cap and the push, so two calls cannot both add the
  // same block. The length field is not compared: same piece and offset is enough to be a
  // duplicate.
  std::lock_guard<std::mutex> g(queueLock_);
  // Piece index at 5, block offset at 9 of the request message.
  for (const PacedRequest& q : uploads_)
    if (q.conn == conn && std::memcmp(q.bytes.data() + 5, request + 5, 8) == 0) return false;
  if (conn->queuedUploads.load() >= static_cast<int32_t>(kMaxQueuedUploads)) {
    // A peer that asks far ahead of what it is served gets no more room.
    droppedUploads_.fetch_add(1);
    return false;
  }
  PacedRequest r{conn, {}};
  std::memcpy(r.bytes.data(), request, kPacedRequestSize);
  uploads_.push_back(std::move(r));
  // Raised for each entry pushed and lowered by UploadPacingStep for each entry taken off, served
  // or not; without that balance a peer would run into the cap for good.
  conn->queuedUploads.fetch_add(1);
  return true;
}

// Gives the time until the earliest release that has something queued, at most kWaitMs. With an
// interval of 500 and a last release 380 ms ago the answer is 120, or kWaitMs if that is less; an
// overdue release gives 0.
uint32_t CSocketDispatcher::WaitMs() {
  bool downloads, uploads;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    downloads = !downloads_.empty();
    uploads = !uploads_.empty();
  }
  if (!downloads && !uploads) return kWaitMs;
  PacingState& p = Pacing();
  const uint32_t now = plat::GetTickCount();
  uint32_t wait = kWaitMs;
  auto dueIn = [&](const std::atomic<uint32_t>& last, const std::atomic<int32_t>& interval) {
    const uint32_t since = now - last.load();
    const auto every = static_cast<uint32_t>(std::max(interval.load(), 0));
    return since >= every ? 0u : every - since;
  };
  if (downloads) wait = std::min(wait, dueIn(p.lastDownload, p.downloadInterval));
  if (uploads) wait = std::min(wait, dueIn(p.lastUpload, p.uploadInterval));
  return wait;
}

size_t CSocketDispatcher::QueuedDownloads() {
  std::lock_guard<std::mutex> g(queueLock_);
  return downloads_.size();
}

size_t CSocketDispatcher::QueuedUploads() {
  std::lock_guard<std::mutex> g(queueLock_);
  return uploads_.size();
}

void CSocketDispatcher::DownloadPacingStep() {
  PacingState& p = Pacing();
  const uint32_t now = plat::GetTickCount();
  {
    // Checked before the claim, since a dispatcher with nothing queued would otherwise use up the
    // shared interval and hold back one that has requests.
    std::lock_guard<std::mutex> g(queueLock_);
    if (downloads_.empty()) return;
  }
  const int32_t interval = p.downloadInterval.load();
  if (!ClaimInterval(p.lastDownload, interval, now)) return;
  const uint32_t limit = Engine().downloadLimit.load();
  if (limit != 0 && static_cast<uint32_t>(std::max(0, EngineDownloadMeter().CurrentRate())) >= limit) {
    // Over the limit nothing is sent and the claim stays spent, so the rate is looked at again
    // only after the longer wait. From 100 the interval grows to 500, 900 and then 1000.
    if (interval < kMaxInterval) p.downloadInterval = interval + std::min(kMaxInterval - interval, 400);
    return;
  }
  PacedRequest r;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    // The lock was released since the first check, so the queue may have been emptied.
    if (downloads_.empty()) return;
    r = std::move(downloads_.front());
    downloads_.pop_front();
  }
  // Sent outside the queue lock. A request whose connection has gone is discarded, not put back.
  if (IsActive(r.conn.get()) && r.conn->IsOpen()) r.conn->Send(r.bytes.data(), kPacedRequestSize);
  // Below the limit each release shortens the wait, from 1000 by hundreds down to 0, where every
  // step may release.
  if (interval > 50) p.downloadInterval = interval - 100;
}

void CSocketDispatcher::UploadPacingStep() {
  PacingState& p = Pacing();
  const uint32_t now = plat::GetTickCount();
  {
    std::lock_guard<std::mutex> g(queueLock_);
    if (uploads_.empty()) return;
  }
  const int32_t interval = p.uploadInterval.load();
  if (!ClaimInterval(p.lastUpload, interval, now)) return;
  const uint32_t set = Engine().uploadLimit.load();
  // Zero means the default cap here, whereas a zero download limit means no limit at all.
  const uint32_t cap = set ? set : kDefaultUploadCap;
  if (static_cast<uint32_t>(std::max(0, EngineUploadMeter().CurrentRate())) >= cap) {
    // Backs off from 100 to 600 and then 1000; the releases below win it back by 50 at a time and
    // stop at 100.
    if (interval < kMaxInterval) p.uploadInterval = interval + std::min(kMaxInterval - interval, 500);
    return;
  }
  PacedRequest r;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    if (uploads_.empty()) return;
    r = std::move(uploads_.front());
    uploads_.pop_front();
  }
  r.conn->queuedUploads.fetch_sub(1);
  CTaskBase* owner = r.conn->Owner();
  if (IsActive(r.conn.get()) && r.conn->IsOpen() && owner && owner->GetRunState() == kRunRunning) {
    // The request goes to the owner as if just received, with 1 as the last argument where
    // TakeMessages passes 0. An exception ends this request only, and the interval is still
    // adjusted.
    try {
      owner->OnMessage(kMsgRequest, r.bytes.data(), kPacedRequestSize, r.conn.get(), 1);
    } catch (...) {
    }
  }
  if (interval > 100) p.uploadInterval = interval - 50;
}

}  // namespace hawser
