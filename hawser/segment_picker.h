#pragma once
// Where a new source connection of an HTTP/FTP download starts: connections spread over
// segments of the file, every third segment first, and at the end split the longest run of
// pieces still missing.
#include <cstdint>
#include <functional>
#include <vector>

namespace hawser {

struct PieceView {
  uint32_t count = 0;
  std::function<bool(uint32_t)> present;    // written and done
  std::function<bool(uint32_t)> requested;  // a connection reads it
};

// `table`: one flag per segment (empty: no table). Returns the starting piece or -1. Flags of
// segments passed over are set; the caller sets the flag of the returned piece's segment.
int32_t PickStartPiece(const PieceView& pieces, std::vector<uint8_t>& table);
// The segment of `piece` for `segments` segments over `count` pieces.
uint32_t SegmentOf(uint32_t piece, uint32_t count, uint32_t segments);

}  // namespace hawser
