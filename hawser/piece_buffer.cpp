/*
 * Holds the bytes of one piece and tracks each of its blocks as free, requested or done. NextFree
 * and its variants hand out block numbers and stamp the time, Store marks a block done, and
 * Release gives one back. The stamps let a request that got no answer be handed out again.
 */
#include "hawser/piece_buffer.h"

#include <algorithm>
#include <cstring>

#include "hawser/engine_utils.h"
#include "platform/clock.h"

namespace hawser {

// The block count is rounded up in 64 bits, so two blocks and one byte give three states and a
// size near the 32-bit limit does not overflow. times_ takes its length from states_, which must
// therefore be declared first.
CPieceBuffer::CPieceBuffer(uint32_t pieceSize, int32_t pieceIndex)
    : size_(pieceSize),
      index_(pieceIndex),
      data_(new uint8_t[pieceSize ? pieceSize : 1]()),
      states_((static_cast<uint64_t>(pieceSize) + kBlockSize - 1) / kBlockSize, kFree),
      times_(states_.size(), 0) {}

uint32_t CPieceBuffer::BlockLength(uint32_t block) const {
  const uint64_t start = static_cast<uint64_t>(block) * kBlockSize;
  if (start >= size_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, size_ - start));
}

// Length to ask for, or 0 when the block lies outside the piece or past the end of the data. In a
// piece of two and a half blocks, block 2 gives half a block, or less if the data ends sooner.
uint32_t CPieceBuffer::RequestLength(uint32_t pieceLength, uint64_t totalLength, uint32_t piece,
                                     uint32_t block) {
  const uint64_t inPiece = static_cast<uint64_t>(block) * kBlockSize;
  const uint64_t start = static_cast<uint64_t>(piece) * pieceLength + inPiece;
  if (inPiece >= pieceLength || start >= totalLength) return 0;
  // The rest of the piece, not the piece length: a piece length off the block grid ends in a short block.
  return static_cast<uint32_t>(std::min<uint64_t>({kBlockSize, pieceLength - inPiece, totalLength - start}));
}

// Returns the offset just past the block, so success is never 0, not even for block 0.
uint64_t CPieceBuffer::Store(uint64_t offset, const uint8_t* bytes, uint64_t length) {
  // Only whole blocks: a stray length would mark a block done that holds foreign bytes.
  if (!bytes || offset % kBlockSize != 0 || offset >= size_) return 0;
  const uint32_t block = static_cast<uint32_t>(offset / kBlockSize);
  if (length != BlockLength(block)) return 0;
  std::memcpy(data_.get() + offset, bytes, length);
  states_[block] = kDone;
  return offset + length;
}

bool CPieceBuffer::CopyOut(uint64_t offset, uint8_t* buffer, uint64_t length) const {
  // Comparing with size_ - offset avoids a sum that could overflow; the first test keeps that
  // difference from going below zero.
  if (!buffer || offset > size_ || length > size_ - offset) return false;
  if (length) std::memcpy(buffer, data_.get() + offset, length);
  return true;
}

int32_t CPieceBuffer::Hand(uint32_t block) {
  states_[block] = kRequested;
  times_[block] = plat::GetTickCount();
  return static_cast<int32_t>(block);
}

int32_t CPieceBuffer::NextFree() {
  for (uint32_t i = 0; i < states_.size(); ++i)
    if (states_[i] == kFree) return Hand(i);
  return -1;
}

int32_t CPieceBuffer::NextFreeOrStale(bool allowStale) {
  const int32_t free = NextFree();
  if (free >= 0 || !allowStale) return free;
  const uint32_t now = plat::GetTickCount();
  // Handing a stale block out stamps it anew, so it is not offered again until another
  // kStaleRequestMs has passed.
  for (uint32_t i = 0; i < states_.size(); ++i)
    if (states_[i] == kRequested && TickDiff(times_[i], now) >= kStaleRequestMs) return Hand(i);
  return -1;
}

int32_t CPieceBuffer::NextRequested() {
  const uint32_t n = static_cast<uint32_t>(states_.size());
  const uint32_t from = cursor_ < 0 ? 0 : static_cast<uint32_t>(cursor_);
  int32_t found = -1;
  for (uint32_t i = from; i < n && found < 0; ++i)
    if (states_[i] == kRequested) found = static_cast<int32_t>(i);
  // Wraps round to the blocks before the cursor, so none that is still requested is missed.
  for (uint32_t i = 0; found < 0 && i < from && i < n; ++i)
    if (states_[i] == kRequested) found = static_cast<int32_t>(i);
  if (found < 0) return -1;
  times_[found] = plat::GetTickCount();
  cursor_ = found;
  return found;
}

bool CPieceBuffer::IsComplete() const {
  // A piece of size zero has no blocks and counts as complete.
  return std::all_of(states_.begin(), states_.end(), [](uint8_t s) { return s == kDone; });
}

// A done block is freed as well, which makes the piece incomplete again. The -1 of a failed search
// is ignored.
void CPieceBuffer::Release(int32_t block) {
  if (block >= 0 && static_cast<uint32_t>(block) < states_.size()) states_[block] = kFree;
}

// Only states and stamps are reset; the data bytes stay until Store overwrites them.
void CPieceBuffer::Clear() {
  std::fill(states_.begin(), states_.end(), kFree);
  std::fill(times_.begin(), times_.end(), 0);
}

}  // namespace hawser
