#pragma once
// What the engine knows of one remote peer: address, port, peer id and NAT type, the pieces
// it has, what is being requested from it, its meters and the piece data cached for serving.
// No lock of its own: the owning task reaches it under its request lock.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hawser/piece_buffer.h"
#include "hawser/rate_meter.h"

namespace hawser {

class CPeerRecord {
 public:
  enum Kind : int32_t { kOwnClient = 1, kOtherClient = 2 };

  // Address and port in network order; without an id the record carries twenty '0'.
  CPeerRecord(uint32_t address, uint16_t port, int32_t natType, const uint8_t* peerId);
  virtual ~CPeerRecord() = default;
  CPeerRecord(const CPeerRecord&) = delete;
  CPeerRecord& operator=(const CPeerRecord&) = delete;

  void SetPeerId(const uint8_t id[20]);
  uint32_t Address() const { return address_; }
  uint32_t DisplayAddress() const { return displayAddress_; }
  uint16_t Port() const { return port_; }
  // A known peer found again at another address; a made-up display address stays.
  void SetAddress(uint32_t address, uint16_t port) {
    if (displayAddress_ == address_) displayAddress_ = address;
    address_ = address;
    port_ = port;
  }
  int32_t NatType() const { return natType_; }
  int32_t Kind() const { return kind_; }
  const uint8_t* PeerId() const { return peerId_; }
  bool HasPeerId(const uint8_t id[20]) const { return std::memcmp(peerId_, id, 20) == 0; }

  // ---- the peer's pieces ----
  // Replaces the bitfield with a copy of `bytes` (zeroes without bytes); -1 for length <= 0.
  int SetBitfield(const uint8_t* bytes, int32_t length);
  const uint8_t* Bitfield() const { return bitfield_.empty() ? nullptr : bitfield_.data(); }
  int32_t BitfieldLength() const { return static_cast<int32_t>(bitfield_.size()); }
  bool HasPiece(int32_t index) const;
  // -1 for an index outside the bitfield or without one.
  int SetPiece(int32_t index);
  int ClearPiece(int32_t index);
  // True when the first `pieceCount` bits are all set; then the seed mark is set too.
  bool HasAll(int32_t pieceCount);
  bool IsSeed() const { return seed_; }

  // ---- what is requested from it ----
  int32_t CurrentPiece() const { return currentPiece_; }
  void SetCurrentPiece(int32_t piece) { currentPiece_ = piece; }
  int32_t CurrentBlock() const { return currentBlock_; }
  void SetCurrentBlock(int32_t block) { currentBlock_ = block; }
  // A standard peer chokes us until it says otherwise, and drops what we ask meanwhile.
  bool ChokesUs() const { return kind_ != kOwnClient && chokesUs_; }
  void SetChokesUs(bool chokes) { chokesUs_ = chokes; }

  // ---- meters ----
  void AddDownload(uint32_t bytes) { download_.Add(bytes); }
  void AddUpload(uint32_t bytes) { upload_.Add(bytes); }
  CRateMeter& DownloadMeter() { return download_; }
  CRateMeter& UploadMeter() { return upload_; }

  // ---- piece caches for serving ----
  // A cache of the same size is kept under the new index (the caller refills it); otherwise
  // a new empty one is made.
  CPieceBuffer* SetUploadCache(uint32_t size, int32_t piece);
  // A cache whose content could not be read must not be served under its new index.
  void DropUploadCache() { uploadCache_.reset(); }
  CPieceBuffer* UploadCache() const { return uploadCache_.get(); }
  CPieceBuffer* SetSecondCache(uint32_t size, int32_t piece);
  CPieceBuffer* SecondCache() const { return secondCache_.get(); }

 private:
  int32_t currentPiece_ = -1;
  int32_t currentBlock_ = -1;
  uint32_t address_;
  uint32_t displayAddress_;
  uint8_t peerId_[20];
  int32_t kind_ = kOtherClient;
  std::vector<uint8_t> bitfield_;
  int32_t natType_;
  uint16_t port_;
  bool seed_ = false;
  bool chokesUs_ = true;
  CRateMeter download_, upload_;
  std::unique_ptr<CPieceBuffer> uploadCache_, secondCache_;
};

}  // namespace hawser
