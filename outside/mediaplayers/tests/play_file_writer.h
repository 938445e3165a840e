#pragma once
// Writes a media file into a preallocated play file the way the engine does: the first two
// pieces, then the pieces holding the index at the end, then onward from the third. The test
// says how far to go; the file has its full size from the start and its unwritten pieces are
// holes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mediaplayers::test {

class PlayFileWriter {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  PlayFileWriter(const std::filesystem::path& media, const std::filesystem::path& playFile);
  ~PlayFileWriter();
  PlayFileWriter(const PlayFileWriter&) = delete;
  PlayFileWriter& operator=(const PlayFileWriter&) = delete;

  // Pieces in the engine's order; Write(n) writes the next n of them (all with SIZE_MAX).
  std::size_t Write(std::size_t pieces = SIZE_MAX);
  // The head and the index: what a player needs before it can start.
  void WriteHeadAndIndex() { Write(2 + indexPieces_); }
  // Up to (not including) the piece that holds byte `offset`, in order.
  void WriteBefore(uint64_t offset);
  bool Done() const { return next_ >= order_.size(); }
  std::size_t PieceCount() const { return order_.size(); }
  uint64_t Size() const { return media_.size(); }

 private:
  void WritePiece(std::size_t piece);

  std::string media_;
  int fd_ = -1;
  std::vector<std::size_t> order_;
  std::vector<bool> written_;
  std::size_t next_ = 0;
  std::size_t indexPieces_ = 0;
};

// Offset of the top-level MP4 box `type`, or the file's size when there is none.
uint64_t Mp4BoxOffset(const std::string& bytes, const char* type);

}  // namespace mediaplayers::test
