#pragma once
// One piece assembled in memory from 16 KiB blocks, or a whole piece cached for serving.
#include <cstdint>
#include <memory>
#include <vector>

namespace hawser {

constexpr uint32_t kBlockSize = 16384;
// A requested block that has not arrived for this long may be handed out again.
constexpr uint32_t kStaleRequestMs = 10000;

class CPieceBuffer {
 public:
  enum BlockState : uint8_t { kFree = 0, kDone = 1, kRequested = 2 };

  CPieceBuffer(uint32_t pieceSize, int32_t pieceIndex);

  // Takes one whole block: `offset` on a block boundary and `length` that block's exact
  // length. Returns offset + length, or 0 (nothing stored).
  uint64_t Store(uint64_t offset, const uint8_t* bytes, uint64_t length);
  // Copies piece bytes out; false (nothing copied) for a range outside the piece.
  bool CopyOut(uint64_t offset, uint8_t* buffer, uint64_t length) const;

  // The first free block, now requested; -1 when none is free.
  int32_t NextFree();
  // As NextFree; with `allowStale`, else the first block requested kStaleRequestMs or more ago.
  int32_t NextFreeOrStale(bool allowStale);
  // The next requested block from the cursor on (cursor included), wrapping to block 0 once;
  // it becomes the cursor. -1 when no block is requested.
  int32_t NextRequested();
  bool IsComplete() const;
  void Release(int32_t block);
  void Clear();

  uint32_t BlockCount() const { return static_cast<uint32_t>(states_.size()); }
  uint32_t PieceSize() const { return size_; }
  int32_t PieceIndex() const { return index_; }
  void SetPieceIndex(int32_t index) { index_ = index; }
  uint8_t* Data() { return data_.get(); }
  const uint8_t* Data() const { return data_.get(); }
  uint8_t BlockStateOf(uint32_t block) const {
    return block < states_.size() ? states_[block] : static_cast<uint8_t>(kFree);
  }
  int32_t Cursor() const { return cursor_; }
  uint32_t BlockLength(uint32_t block) const;

  // Bytes asked for in block `block` of piece `piece` of a torrent; 0 past its end.
  static uint32_t RequestLength(uint32_t pieceLength, uint64_t totalLength, uint32_t piece, uint32_t block);

 private:
  int32_t Hand(uint32_t block);

  uint32_t size_;
  int32_t index_;
  std::unique_ptr<uint8_t[]> data_;
  std::vector<uint8_t> states_;
  std::vector<uint32_t> times_;
  int32_t cursor_ = -1;
};

}  // namespace hawser
