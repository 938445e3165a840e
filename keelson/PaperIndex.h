#pragma once
// The current papers by id, for the lookups every listed paper costs several times over (the
// paper-list merge, the name the reader asks for each row): open addressing with linear probing
// in one array, no node per paper.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "keelson/PaperRecords.h"

namespace keelson {

class PaperIndex {
 public:
  using PaperPtr = std::shared_ptr<CPaper>;

  // The paper entered for `id`, or null.
  CPaper* Find(int32_t id) const;
  PaperPtr FindShared(int32_t id) const;
  // Enters the paper for its id, replacing one entered before.
  void Put(int32_t id, PaperPtr paper);
  void Erase(int32_t id);
  void Clear();
  // Room for `count` papers in all without growing.
  void Reserve(size_t count);
  size_t Size() const { return count_; }

 private:
  struct Slot {
    int32_t id = 0;
    PaperPtr paper;  // null: the slot is free
  };
  size_t Home(int32_t id) const;
  // The slot holding `id`, or the free slot where it would go.
  size_t Probe(int32_t id) const;
  void Rehash(size_t capacity);

  std::vector<Slot> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

}  // namespace keelson
