// The download queue.
#include "keelson/URLQuene.h"

#include "keelson/PaperList.h"
#include "scrivener/TraceManager.h"

using keelson::kPartDone;
using keelson::kPartListed;
using keelson::kPartLoading;

namespace {
CTraceManager* Log() { return CTraceManager::Instance(); }
}  // namespace

CURLQuene::~CURLQuene() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

// Keeps the queue ordered by paper id, then part id, both unsigned. With (5,1), (5,4), (7,1)
// queued, (5,3) goes before (5,4). An equal pair goes behind the one already there; duplicates are
// not merged.
void CURLQuene::Push(int32_t paper, int32_t part, const std::string& url) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto at = entries_.begin();
    for (; at != entries_.end(); ++at) {
      const auto p = static_cast<uint32_t>(at->paperId), q = static_cast<uint32_t>(paper);
      if (p > q || (p == q && static_cast<uint32_t>(at->partId) > static_cast<uint32_t>(part))) break;
    }
    entries_.insert(at, url_entry{paper, part, url});
  }
  // Notified after the lock is released, so the woken thread does not have to wait for it again.
  ready_.notify_one();
}

void CURLQuene::PushQuit() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Goes to the front, ahead of the order Push keeps, so a waiting thread can get it before the
    // pending downloads.
    entries_.push_front(url_entry{kQuitId, kQuitId, kQuitUrl});
  }
  ready_.notify_one();
}

url_entry CURLQuene::PopMsg() {
  url_entry entry;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // The condition also covers spurious wakeups and entries pushed before the wait began.
    ready_.wait(guard, [this] { return !entries_.empty(); });
    entry = std::move(entries_.front());
    entries_.pop_front();
  }
  if (entry.url.size() > kMaxUrl) entry.url.clear();
  if (list_ != nullptr && entry.paperId != kQuitId) {
    // The queue lock is already released here. CurrentPaper takes it again under the list lock, so
    // the order is list first, then queue; taking them the other way round could deadlock.
    list_->Lock();
    const int32_t current = CurrentPaper();
    const uint8_t state = list_->PartStateUnlocked(entry.paperId, entry.partId);
    if (entry.url.empty()) {
      if (entry.paperId != 255) list_->SetPartState(entry.paperId, entry.partId, kPartListed, nullptr);
      Log()->Trace(3, "CURLQuene::PopMsg() Error strURL == NULL ");
    } else if (entry.paperId == current) {
      if (state != kPartDone) {
        if (auto paper = list_->Find(entry.paperId))
          if (auto* part = paper->FindPart(entry.partId)) part->state = kPartLoading;
      }
    } else {
      if (state != kPartDone) list_->SetPartState(entry.paperId, entry.partId, kPartListed, nullptr);
      // An entry of a paper that is no longer current is still returned, but without a URL, so the
      // caller has nothing to download. Its part goes back to listed unless it is done.
      entry.url.clear();
    }
    list_->Unlock();
  }
  Log()->Trace(0, "CURLQuene::PopMsg  PaperID : %d  PartID : %d : url : %s", entry.paperId, entry.partId,
               entry.url.c_str());
  return entry;
}

// Takes the wanted entry out of the queue, hands its URL to the caller and rotates the rest: with
// A, B, C, D queued, asking for C leaves D, A, B.
void CURLQuene::InSertToTop(int32_t paper, int32_t part, char* url, size_t urlSize) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->paperId != paper || it->partId != part) continue;
    if (it->url.size() <= kMaxUrl) {
      keelson::CopyOut(url, urlSize, it->url);
    } else {
      keelson::CopyOut(url, urlSize, "");
    }
    Log()->Trace(0, "CURLQuene::InSertToTop erase PaperID : %d  PartID : %d : url : %s", paper, part,
                 it->url.c_str());
    // The entries ahead of it go to the end, in their order.
    std::list<url_entry> ahead;
    ahead.splice(ahead.end(), entries_, entries_.begin(), it);
    // After the splice the found entry is the first one.
    entries_.erase(entries_.begin());
    entries_.splice(entries_.end(), ahead);
    return;
  }
  Log()->Trace(3, "CURLQuene::InSertToTop no erase  ActV PaperID : %d  PartID : %d : url : %s", paper, part,
               url != nullptr ? url : "");
}

void CURLQuene::ClearDown() {
  // Dropped entries are moved here so that SetPartState, which takes the list lock, runs without
  // the queue lock held. The last entry stays queued.
  std::list<url_entry> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() > 1)
      dropped.splice(dropped.end(), entries_, entries_.begin(), std::prev(entries_.end()));
  }
  if (list_ == nullptr) return;
  for (const auto& e : dropped) list_->SetPartState(e.paperId, e.partId, kPartListed, nullptr);
}

bool CURLQuene::IsEmpty() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.empty();
}

size_t CURLQuene::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void CURLQuene::SetCurrentPaper(int32_t paper) {
  std::lock_guard<std::mutex> guard(lock_);
  current_ = paper;
}

// The mutex is not recursive, so this must not be called with the queue lock held.
int32_t CURLQuene::CurrentPaper() {
  std::lock_guard<std::mutex> guard(lock_);
  return current_;
}
