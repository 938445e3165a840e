/*
 * Picks a start piece in two stages: a free piece by way of the caller's segment flags, then, once
 * each segment is flagged, the middle of a missing run.
 */
#include "hawser/segment_picker.h"

namespace hawser {

uint32_t SegmentOf(uint32_t piece, uint32_t count, uint32_t segments) {
  if (segments == 0 || count == 0) return 0;
  // Rounded up: 10 pieces in 4 segments make 3 each, so piece 9 is in segment 3.
  uint32_t per = (count + segments - 1) / segments;
  uint32_t s = piece / per;
  return s < segments ? s : segments - 1;
}

int32_t PickStartPiece(const PieceView& pieces, std::vector<uint8_t>& table) {
  const uint32_t count = pieces.count;
  auto isFree = [&](uint32_t i) { return !pieces.present(i) && !pieces.requested(i); };
  auto firstFreeFrom = [&](uint32_t from) -> int32_t {
    for (uint32_t i = from; i < count; ++i)
      if (isFree(i)) return static_cast<int32_t>(i);
    return -1;
  };
  if (count == 0) return -1;
  if (table.empty()) return firstFreeFrom(0);
  const uint32_t n = static_cast<uint32_t>(table.size());
  const uint32_t per = (count + n - 1) / n;
  for (uint32_t pass = 0; pass < 3; ++pass) {
    for (uint32_t k = pass; k < n; k += 3) {
      if (table[k]) continue;
      int32_t piece = firstFreeFrom(k * per);
      if (piece >= 0) {
        // The free piece may lie further on: if pieces 0 to 6 of those 10 are busy, segment 0
        // yields piece 7 and flags 0 and 1 are set.
        uint32_t own = SegmentOf(static_cast<uint32_t>(piece), count, n);
        for (uint32_t s = k; s < own; ++s) table[s] = 1;
        return piece;
      }
      for (uint32_t s = k; s < n; ++s) table[s] = 1;
      break;
    }
  }
  // Every segment taken: split the longest run of missing pieces, the latest run winning a tie.
  int64_t bestStart = -1, bestLength = 0;
  uint32_t end = count;
  while (end > 0) {
    if (pieces.present(end - 1)) {
      --end;
      continue;
    }
    uint32_t start = end - 1;
    while (start > 0 && !pieces.present(start - 1)) --start;
    if (static_cast<int64_t>(end - start) > bestLength) {
      bestLength = end - start;
      bestStart = start;
    }
    end = start;
  }
  if (bestStart < 0) return -1;
  // Pieces being read count as missing here: a run from 4 to 9 gives 4 + 6 / 2 = 7, even if a
  // connection reads it.
  return static_cast<int32_t>(bestStart + bestLength / 2);
}

}  // namespace hawser
