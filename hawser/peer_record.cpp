/*
 * Keeps a peer's identity, its piece map and its serving caches. The peer id decides the kind and,
 * for one id family, the address shown. SetBitfield fixes the size of the map, and the piece
 * methods refuse any index beyond it, so it has to come before SetPiece.
 */
#include "hawser/peer_record.h"

#include <random>

namespace hawser {

// The display address is set before the body runs because SetPeerId may replace it. Without an id
// the kind stays kOtherClient.
CPeerRecord::CPeerRecord(uint32_t address, uint16_t port, int32_t natType, const uint8_t* peerId)
    : address_(address), displayAddress_(address), natType_(natType), port_(port) {
  if (peerId) {
    SetPeerId(peerId);
  } else {
    std::memset(peerId_, '0', sizeof peerId_);
  }
}

void CPeerRecord::SetPeerId(const uint8_t id[20]) {
  std::memcpy(peerId_, id, 20);
  kind_ = std::memcmp(id, "RiV", 3) == 0 ? kOwnClient : kOtherClient;
  if (std::memcmp(id, "RiV0000", 7) == 0) {
    // Peers of this id family are shown under a made-up address.
    static thread_local std::mt19937 gen{std::random_device{}()};
    uint32_t v = gen();
    // The lowest and highest bytes are kept from being zero: 0x00123400 becomes 0x001234CA and
    // then 0x6A1234CA.
    if ((v & 0xFF) == 0) v |= 0xCA;
    if (v < 0x1000000) v |= 0x6A000000;
    displayAddress_ = v;
  }
}

int CPeerRecord::SetBitfield(const uint8_t* bytes, int32_t length) {
  if (length <= 0) return -1;
  if (bytes)
    bitfield_.assign(bytes, bytes + length);
  else
    bitfield_.assign(static_cast<size_t>(length), 0);
  return 0;
}

// The highest bit of each byte is the lowest piece: index 10 is byte 1, mask 0x20.
bool CPeerRecord::HasPiece(int32_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= bitfield_.size() * 8ull) return false;
  return (bitfield_[index / 8] & (0x80 >> (index % 8))) != 0;
}

int CPeerRecord::SetPiece(int32_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= bitfield_.size() * 8ull) return -1;
  bitfield_[index / 8] |= static_cast<uint8_t>(0x80 >> (index % 8));
  return 0;
}

int CPeerRecord::ClearPiece(int32_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= bitfield_.size() * 8ull) return -1;
  bitfield_[index / 8] &= static_cast<uint8_t>(~(0x80 >> (index % 8)));
  return 0;
}

// With 10 pieces, byte 0 must be 0xFF and byte 1 is tested with mask 0xC0, so spare bits do not
// matter.
bool CPeerRecord::HasAll(int32_t pieceCount) {
  // A bitfield shorter than the piece count can never hold every piece.
  if (pieceCount <= 0 || static_cast<uint64_t>(pieceCount) > bitfield_.size() * 8ull) return false;
  const int32_t whole = pieceCount / 8;
  for (int32_t i = 0; i < whole; ++i)
    if (bitfield_[i] != 0xFF) return false;
  const int32_t rest = pieceCount % 8;
  if (rest) {
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((bitfield_[whole] & mask) != mask) return false;
  }
  seed_ = true;
  return true;
}

// The record owns the cache; a pointer from an earlier call dangles once another size is asked
// for.
CPieceBuffer* CPeerRecord::SetUploadCache(uint32_t size, int32_t piece) {
  if (uploadCache_ && uploadCache_->PieceSize() == size) {
    uploadCache_->SetPieceIndex(piece);
  } else {
    uploadCache_ = std::make_unique<CPieceBuffer>(size, piece);
  }
  return uploadCache_.get();
}

CPieceBuffer* CPeerRecord::SetSecondCache(uint32_t size, int32_t piece) {
  secondCache_ = std::make_unique<CPieceBuffer>(size, piece);
  return secondCache_.get();
}

}  // namespace hawser
