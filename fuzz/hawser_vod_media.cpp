// Media files as a play-while-downloading task reads them: byte 0 picks the format, byte 1 the
// piece length, the rest is the file. Its pieces arrive header first, then from the end, then
// the rest; the readers of headers and indexes are also fed the bytes straight.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hawser/vod_media.h"

namespace {

// Runs the header and index readers straight over the input, then replays it piece by piece into a
// media object. The class here plays the download: it records which pieces have arrived, answers
// reads from the same borrowed bytes, and hands each piece on at most once. Piece numbers the
// media gives back must lie below the piece count.
class Pieces : public hawser::IVodPieces {
 public:
  Pieces(const uint8_t* data, size_t size, uint32_t pieceLength)
      : data_(data), size_(size), pieceLength_(pieceLength), have_((size + pieceLength - 1) / pieceLength) {}
  bool HasPiece(uint32_t piece) override { return piece < have_.size() && have_[piece]; }
  bool ReadRange(uint64_t offset, uint8_t* out, uint32_t length) override {
    // Subtracting from the size avoids the overflow that offset + length could have.
    if (offset > size_ || length > size_ - offset) return false;
    std::memcpy(out, data_ + offset, length);
    return true;
  }
  void Arrive(hawser::CVodMedia& media, uint32_t piece) {
    if (piece >= have_.size() || have_[piece]) return;
    // Set before the call, so the media finds the piece present if it asks while handling it.
    have_[piece] = true;
    const size_t at = size_t(piece) * pieceLength_;
    // The last piece may be short: 1025 bytes in pieces of 512 leave a third piece of 1 byte.
    media.OnPieceWritten(data_ + at, static_cast<uint32_t>(std::min<size_t>(pieceLength_, size_ - at)),
                         piece);
  }
  uint32_t Count() const { return static_cast<uint32_t>(have_.size()); }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t pieceLength_;
  std::vector<bool> have_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two selector bytes and at least one file byte, so piece 0 exists.
  if (size < 3) return 0;
  using hawser::CVodMedia;
  const auto kind = static_cast<CVodMedia::Kind>(data[0] % 4);
  const uint32_t pieceLength = 512u * (1 + data[1] % 32);
  data += 2;
  size -= 2;
  const auto n = static_cast<uint32_t>(size);

  hawser::AsfHeader asf;
  hawser::ReadAsfHeader(data, n, size, asf);
  hawser::AsfIndex asfIndex;
  hawser::ReadAsfIndex(data, n, asf, asfIndex);
  hawser::RmHeader rm;
  hawser::ReadRmHeader(data, n, rm);
  std::vector<uint32_t> table;
  hawser::ReadRmIndex(data, n, rm.duration, table);
  hawser::Mp3Header mp3;
  hawser::ReadMp3Header(data, n, mp3);
  hawser::Mp4Start mp4;
  hawser::ReadMp4Start(data, n, mp4);
  hawser::ReadMp4Moov(data, n, table);

  auto media = CVodMedia::Make(kind);
  Pieces pieces(data, size, pieceLength);
  media->SetGeometry(&pieces, size, pieceLength);
  pieces.Arrive(*media, 0);
  // With 3 pieces this delivers 2, then 1; piece 0 has already gone.
  for (uint32_t p = pieces.Count(); p-- > 1;) pieces.Arrive(*media, p);
  const uint32_t entries = media->IndexEntries();
  for (uint32_t t = 0; t < entries && t < 4096; ++t) {
    const int32_t piece = media->PieceOfSecond(t);
    // The comparison is signed, so a negative result passes.
    if (piece >= static_cast<int32_t>(pieces.Count())) __builtin_trap();
  }
  media->SeekTo(entries / 2, true);
  media->SeekTo(entries, true);
  media->Duration();
  if (media->PlayablePiece() >= static_cast<int32_t>(pieces.Count())) __builtin_trap();
  return 0;
}
