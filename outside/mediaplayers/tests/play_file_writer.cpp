/*
 * Fills a sparse play file from a media file held whole in memory, one fixed-size piece at a time.
 * The constructor sizes the target with ftruncate, so it begins as one hole, and fixes the piece
 * order in order_. Write and WriteBefore both advance next_ through that order and never go back.
 */
#include "outside/mediaplayers/tests/play_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mediaplayers::test {

// Walks the top-level boxes by their big-endian size field. A size of 1 means the real size is in
// the 8 bytes after the type. The type is compared before the size is judged, so a final box with
// size 0 is still found.
uint64_t Mp4BoxOffset(const std::string& bytes, const char* type) {
  uint64_t at = 0;
  while (at + 8 <= bytes.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    uint64_t size = (uint64_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (bytes.compare(at + 4, 4, type) == 0) return at;
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | p[i];
    }
    if (size < 8) break;
    at += size;
  }
  return bytes.size();
}

PlayFileWriter::PlayFileWriter(const std::filesystem::path& media, const std::filesystem::path& playFile) {
  std::ifstream in(media, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  media_ = all.str();
  if (media_.empty()) throw std::runtime_error("no media in " + media.string());
  fd_ = open(playFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0 || ftruncate(fd_, off_t(media_.size())) != 0) throw std::runtime_error("no play file");
  const std::size_t count = (media_.size() + kPieceBytes - 1) / kPieceBytes;
  written_.assign(count, false);
  // The index: an MP4's moov when it sits behind the media data, else the last piece.
  uint64_t index = Mp4BoxOffset(media_, "moov");
  // Without an mdat box the second test also holds for any moov, since Mp4BoxOffset then returns
  // the file size.
  if (index >= media_.size() || index < Mp4BoxOffset(media_, "mdat")) index = media_.size() - 1;
  // The floor of 2 keeps the head pieces from being listed twice. For 1,000,000 bytes there are 4
  // pieces; a moov at 900,000 behind mdat falls in piece 3, so the order is 0, 1, 3, 2.
  const std::size_t firstIndexPiece = std::max<std::size_t>(2, index / kPieceBytes);
  for (std::size_t i = 0; i < std::min<std::size_t>(2, count); ++i) order_.push_back(i);
  for (std::size_t i = firstIndexPiece; i < count; ++i) order_.push_back(i);
  indexPieces_ = order_.size() - std::min<std::size_t>(2, count);
  for (std::size_t i = 2; i < firstIndexPiece && i < count; ++i) order_.push_back(i);
}

PlayFileWriter::~PlayFileWriter() {
  if (fd_ >= 0) close(fd_);
}

void PlayFileWriter::WritePiece(std::size_t piece) {
  if (written_[piece]) return;
  const uint64_t at = uint64_t(piece) * kPieceBytes;
  const std::size_t n = std::min<std::size_t>(kPieceBytes, media_.size() - at);
  if (pwrite(fd_, media_.data() + at, n, off_t(at)) != ssize_t(n)) throw std::runtime_error("short write");
  written_[piece] = true;
}

std::size_t PlayFileWriter::Write(std::size_t pieces) {
  std::size_t done = 0;
  while (done < pieces && next_ < order_.size()) {
    WritePiece(order_[next_++]);
    ++done;
  }
  return done;
}

// Stops at the first piece in order_ that ends past the offset. Index pieces come before the
// middle ones, so a middle offset is reached only once the head and index are written.
void PlayFileWriter::WriteBefore(uint64_t offset) {
  while (next_ < order_.size() && uint64_t(order_[next_]) * kPieceBytes + kPieceBytes <= offset) Write(1);
}

}  // namespace mediaplayers::test
