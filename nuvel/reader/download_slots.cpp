/*
 * Keeps a small table of page downloads under one lock. A thread takes a slot by number and
 * reports progress into it, while cleaning up works by page and so reaches each slot that holds
 * it. A total of 0 means that the clock has yet to start, which ties Progress to ClearSlot and
 * ForgetTotal.
 */
#include "nuvel/reader/download_slots.h"

#include "platform/clock.h"

void TDownSlots::Take(int slot, int paperId, int partId) {
  if (!Valid(slot)) return;
  std::lock_guard<std::mutex> g(lock_);
  slots_[slot].paperId = paperId;
  slots_[slot].partId = partId;
  slots_[slot].cancel = 0;
}

void TDownSlots::ClearSlot(int paperId, int partId) {
  std::lock_guard<std::mutex> g(lock_);
  for (TDownSlot& s : slots_) {
    if (s.paperId != paperId || s.partId != partId) continue;
    s.paperId = 0;
    s.total = 0;
    s.done = 0;
    s.retry = 0;
    s.cancel = 0;
  }
}

void TDownSlots::SetCancel(int slot, int32_t flag) {
  if (!Valid(slot)) return;
  std::lock_guard<std::mutex> g(lock_);
  slots_[slot].cancel = flag;
}

int32_t TDownSlots::IsSlotCancelled(int slot) const {
  if (!Valid(slot)) return 0;
  std::lock_guard<std::mutex> g(lock_);
  return slots_[slot].cancel;
}

int TDownSlots::Find(int paperId, int partId) const {
  std::lock_guard<std::mutex> g(lock_);
  for (int i = 0; i < kCount; ++i) {
    if (slots_[i].paperId == paperId && slots_[i].partId == partId) return i;
  }
  return -1;
}

bool TDownSlots::Progress(int slot, int64_t done, int64_t total) {
  if (!Valid(slot)) return false;
  std::lock_guard<std::mutex> g(lock_);
  TDownSlot& s = slots_[slot];
  const bool first = s.total == 0;
  // While events still report a total of 0, each one counts as the first and restarts the clock.
  if (first) s.startTick = plat::GetTickCount64();
  s.total = total;
  s.done = done;
  return first;
}

void TDownSlots::ForgetTotal(int paperId, int partId) {
  std::lock_guard<std::mutex> g(lock_);
  for (TDownSlot& s : slots_) {
    if (s.paperId == paperId && s.partId == partId) s.total = 0;
  }
}

TDownSlot TDownSlots::Get(int slot) const {
  if (!Valid(slot)) return {};
  std::lock_guard<std::mutex> g(lock_);
  return slots_[slot];
}

uint64_t TDownSlots::ElapsedMs(int slot) const {
  const uint64_t start = Get(slot).startTick;
  const uint64_t now = plat::GetTickCount64();
  // Two readings within the same tick give 1, so the result can serve as a divisor.
  return now > start ? now - start : 1;
}
