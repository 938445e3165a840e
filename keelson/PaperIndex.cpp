// The id index of the current papers.
#include "keelson/PaperIndex.h"

#include <utility>

namespace keelson {

namespace {
constexpr size_t kMinCapacity = 16;
}  // namespace

size_t PaperIndex::Home(int32_t id) const {
  // Ids come mostly in runs: neighbouring ids stay in neighbouring slots, so walking a list
  // reads the table in order; the high bits are folded in so that distant runs spread out.
  const uint32_t v = static_cast<uint32_t>(id);
  return static_cast<size_t>((v ^ (v >> 15) ^ (v >> 27)) & mask_);
}

size_t PaperIndex::Probe(int32_t id) const {
  size_t i = Home(id);
  while (slots_[i].paper && slots_[i].id != id) i = (i + 1) & mask_;
  return i;
}

CPaper* PaperIndex::Find(int32_t id) const {
  if (count_ == 0) return nullptr;
  return slots_[Probe(id)].paper.get();
}

PaperIndex::PaperPtr PaperIndex::FindShared(int32_t id) const {
  if (count_ == 0) return nullptr;
  return slots_[Probe(id)].paper;
}

void PaperIndex::Put(int32_t id, PaperPtr paper) {
  if (!paper) return;
  Reserve(count_ + 1);
  Slot& slot = slots_[Probe(id)];
  if (!slot.paper) ++count_;
  slot.id = id;
  slot.paper = std::move(paper);
}

void PaperIndex::Erase(int32_t id) {
  if (count_ == 0) return;
  const size_t mask = mask_;
  size_t hole = Probe(id);
  if (!slots_[hole].paper) return;
  slots_[hole].paper.reset();
  --count_;
  // Shift later entries of the run back so that no probe stops at the hole too early.
  for (size_t j = (hole + 1) & mask; slots_[j].paper; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].id);
    const bool reachable = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (reachable) continue;
    slots_[hole] = std::move(slots_[j]);
    hole = j;
  }
}

void PaperIndex::Clear() {
  slots_.clear();
  count_ = 0;
  mask_ = 0;
}

void PaperIndex::Reserve(size_t count) {
  // At most half full.
  if (count * 2 <= slots_.size()) return;
  size_t capacity = slots_.empty() ? kMinCapacity : slots_.size();
  while (capacity < count * 2) capacity *= 2;
  Rehash(capacity);
}

void PaperIndex::Rehash(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (auto& slot : old)
    if (slot.paper) slots_[Probe(slot.id)] = std::move(slot);
}

}  // namespace keelson
