#pragma once
// The three download slots the page download threads fill: slot 0 the background thread's,
// slot 2 the immediate thread's (slot 1 stays unused). Every field is read and written under
// the table's lock, by the threads and by the GUI thread alike.
#include <array>
#include <cstdint>
#include <mutex>

struct TDownSlot {
  int32_t paperId = 0;
  int32_t partId = 0;
  int64_t total = 0;
  int64_t done = 0;
  int32_t retry = 0;
  int32_t cancel = 0;
  uint64_t startTick = 0;  // the platform's tick count: no wrap at midnight
};

class TDownSlots {
 public:
  static constexpr int kBackground = 0;
  static constexpr int kImmediate = 2;
  static constexpr int kCount = 3;

  // A download thread takes its slot for a page, not cancelled.
  void Take(int slot, int paperId, int partId);
  // Zeroes paper, total, done, retry and cancel of every slot holding the page.
  void ClearSlot(int paperId, int partId);
  void SetCancel(int slot, int32_t flag);
  int32_t IsSlotCancelled(int slot) const;
  // The first slot holding the page, or -1.
  int Find(int paperId, int partId) const;
  // A progress event for a slot: true on the first one (total was 0), which starts its clock.
  bool Progress(int slot, int64_t done, int64_t total);
  // Every slot holding the page forgets its total (the page was saved).
  void ForgetTotal(int paperId, int partId);
  TDownSlot Get(int slot) const;
  // Milliseconds since the slot's first progress event, at least 1.
  uint64_t ElapsedMs(int slot) const;

 private:
  static bool Valid(int slot) { return slot >= 0 && slot < kCount; }

  mutable std::mutex lock_;
  std::array<TDownSlot, kCount> slots_;
};
