#pragma once
// What a play-while-downloading task knows of its media: the header from the first piece, the
// time index (one entry per second) once its pieces are there, and from those how many seconds
// from the start are playable and which piece holds a given second. One class per format.
// Locks: the tables are built outside the lock and swapped in under it; positions are read
// under it, and a seek or a written piece moves the playable position in one step under it. What the control
// server reads unlocked (playable position, entry count, seekable flag, seek target, picture size) is atomic.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hawser {

// The pieces of the media file as the task holds them.
class IVodPieces {
 public:
  virtual ~IVodPieces() = default;
  virtual bool HasPiece(uint32_t piece) = 0;
  // `length` bytes at `offset`; false unless all were read.
  virtual bool ReadRange(uint64_t offset, uint8_t* out, uint32_t length) = 0;
};

// Longest index this engine reads; a longer one counts as unreadable.
constexpr uint32_t kVodMaxSeconds = 24 * 3600;
// Most bytes read at once for an index region.
constexpr uint32_t kVodMaxIndexRegion = 32u << 20;

class CVodMedia {
 public:
  enum class Kind { Asf, Rm, Mp3, Mp4 };
  static std::unique_ptr<CVodMedia> Make(Kind kind);

  virtual ~CVodMedia() = default;
  // The file's geometry, once the metainfo is known.
  void SetGeometry(IVodPieces* pieces, uint64_t fileSize, uint32_t pieceLength);
  bool HasGeometry() const { return geometry_.load(); }

  // After a piece was written: `bytes` are the piece's `length` bytes. 0, or -1 when piece 0
  // is not of this format (or the header cannot be read from it), -2 for an MP4 box of size 0
  // where the header's boxes are walked (a format error the user is told of).
  virtual int ParseMediaHeader(const uint8_t* bytes, uint32_t length, uint32_t piece) = 0;
  // A piece was written: its header or index is read, then the playable position moves on
  // over the pieces now present (or, while a seek target is set, the target is cleared once its
  // piece is here). Returns what ParseMediaHeader returned.
  int OnPieceWritten(const uint8_t* bytes, uint32_t length, uint32_t piece);
  virtual uint32_t Duration() = 0;
  // The piece of the playable position, -1 when there is no position to map.
  int32_t PlayablePiece();
  // The piece that holds second t, -1 without a table.
  int32_t PieceOfSecond(uint32_t t);
  // Recomputes the playable position from second `second`; with `userSeek` (ASF) the seek
  // target is set too. Seeks at or beyond the end of the index are ignored.
  void SeekTo(uint32_t second, bool userSeek);

  // ---- read by the control server without the lock ----
  // Seconds playable from the start: the playable position, never below 0.
  uint32_t PlayableSeconds() const;
  int32_t PlayablePosition() const { return playable_.load(); }
  uint32_t IndexEntries() const { return entries_.load(); }
  bool Seekable() const { return seekable_.load() != 0; }
  // True while the file is expected to carry an index that has not been read yet.
  bool DurationUnknown() const { return Seekable() && IndexEntries() == 0; }
  uint32_t SeekTarget() const { return seekTarget_.load(); }
  uint32_t Width() const { return width_.load(); }
  uint32_t Height() const { return height_.load(); }

  uint64_t DataStart() const { return dataStart_.load(); }
  uint64_t IndexOffset() const { return indexOffset_.load(); }
  // Byte position of second t, -1 when there is none.
  int64_t PositionOf(uint32_t t);
  // Piece of a byte position; positions past the file map to the last piece.
  int32_t PieceOfPosition(int64_t position) const;
  // Sets the position once the task has every piece (its index's last second).
  void CompleteAtEnd();

 protected:
  // Under lock_.
  virtual int64_t PositionLocked(uint32_t t) = 0;
  virtual bool HasTableLocked() = 0;
  // Whether the estimate applies without index entries (ASF, RealMedia).
  virtual bool Estimates() const { return false; }
  virtual uint32_t EstimateDurationSeconds() { return 0; }
  // RealMedia keeps t at the first missing second when t does not lie beyond the position.
  virtual bool KeepsTAtMissing() const { return false; }
  virtual bool SetsSeekTarget() const { return false; }

  // Reads the index region [IndexOffset, end of file) once every piece of it is present:
  // `parse` gets the bytes; false from it (or a region too large) clears seekable.
  template <typename Parse>
  void ReadIndexRegionWhenPresent(uint32_t arrived, Parse parse);
  bool PiecesPresent(uint32_t first, uint32_t last);
  uint32_t LastPiece() const { return pieceCount_ == 0 ? 0 : pieceCount_ - 1; }

  IVodPieces* pieces_ = nullptr;
  uint64_t fileSize_ = 0;
  uint32_t pieceLength_ = 0, pieceCount_ = 0;
  std::mutex lock_;
  std::atomic<int32_t> playable_{0};
  std::atomic<uint32_t> entries_{0};
  std::atomic<uint32_t> seekable_{1};
  std::atomic<uint32_t> seekTarget_{0};
  std::atomic<uint32_t> width_{0}, height_{0};
  std::atomic<uint64_t> dataStart_{0}, indexOffset_{0};
  bool headerParsed_ = false;
  std::atomic<bool> geometry_{false};

 private:
  friend class VodMediaSeam;  // the tests' way to the probe below
  // Set by tests only: runs in a written piece's step under the lock, after the second to move
  // from was read and before the move, where a seek from another thread must wait.
  std::function<void()> pieceStepProbe_;
  // Under lock_: the playable position from second `a`, walked over the index or estimated.
  void MoveLocked(uint32_t a, bool userSeek);
  void WalkLocked(uint32_t a, bool userSeek);
  void EstimateLocked();
};

// ---- the formats' own readers, also fed straight by the fuzz targets ----

struct AsfHeader {
  uint64_t headerSize = 0;
  uint32_t packetCount = 0, packetSize = 0;
  uint64_t duration = 0;  // 100-ns units, without the preroll
  uint32_t prerollSeconds = 0;
  bool seekable = false;
  uint32_t width = 0, height = 0;
  uint64_t indexOffset = 0;  // 0: none
};
// False when the bytes do not begin with a whole ASF header.
bool ReadAsfHeader(const uint8_t* p, uint32_t n, uint64_t fileSize, AsfHeader& out);
struct AsfIndex {
  std::vector<std::pair<uint32_t, uint16_t>> simple;  // packet number, packet count
  std::vector<uint32_t> offsets;                      // index object: data offsets
  uint32_t Count() const { return static_cast<uint32_t>(simple.empty() ? offsets.size() : simple.size()); }
};
bool ReadAsfIndex(const uint8_t* p, uint32_t n, const AsfHeader& header, AsfIndex& out);

struct RmHeader {
  uint32_t duration = 0, indexOffset = 0, dataStart = 0;
};
bool ReadRmHeader(const uint8_t* p, uint32_t n, RmHeader& out);
bool ReadRmIndex(const uint8_t* p, uint32_t n, uint32_t durationMs, std::vector<uint32_t>& table);

struct Mp3Header {
  uint32_t dataStart = 0;
  uint32_t frameSize = 0;
  uint32_t xingFrames = 0;  // 0: no Xing frame count
};
bool ReadMp3Header(const uint8_t* p, uint32_t n, Mp3Header& out);
// Seconds of an MP3 body: every frame counts 26 ms, the last 128 bytes a tag.
uint32_t Mp3Seconds(uint64_t fileSize, uint32_t dataStart, uint32_t frameSize);

// Where the moov box is, from the boxes at the start of the file.
struct Mp4Start {
  bool ftyp = false, moovAfterMedia = false, moovHere = false;
  uint64_t moovOffset = 0;  // moov first: its offset; moov after the media: where it is expected
  uint64_t moovSize = 0;    // moov first
  uint64_t dataStart = 0;
};
// -1 not MP4, -2 a box of size 0 on the way (a format error), 0 read.
int ReadMp4Start(const uint8_t* p, uint32_t n, Mp4Start& out);
// The per-second table from a moov box (`p` starts at the box), 0 entries when unreadable.
bool ReadMp4Moov(const uint8_t* p, uint32_t n, std::vector<uint32_t>& table);
// Offset in `p` of the first "moov" box among the boxes from 0, or -1.
int64_t FindMp4Box(const uint8_t* p, uint64_t n, const char type[4]);

}  // namespace hawser
