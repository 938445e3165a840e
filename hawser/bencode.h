#pragma once
// Bencode reading and writing for metainfo files. The reader never looks past the end of
// its input and bounds nesting, so a hostile file fails cleanly instead of exhausting the stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hawser {

constexpr int kBencodeMaxDepth = 64;

class BencodeReader {
 public:
  BencodeReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= size_; }
  // Next byte, or -1 at the end.
  int Peek() const { return pos_ < size_ ? data_[pos_] : -1; }
  // Consumes `c` when it is the next byte.
  bool Accept(char c);
  // "<len>:<bytes>"; the view points into the input.
  bool ReadString(std::string_view* out);
  // "i<digits>e" with an optional minus; fails on overflow of 64 bits.
  bool ReadInt(int64_t* out);
  // Skips one value of any kind; `depth` counts the containers already entered.
  bool SkipValue(int depth);
  const uint8_t* Data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Whether the bytes are exactly one well-formed value (nothing after it).
bool BencodeValidate(const uint8_t* data, size_t size);

void BencodeAppendString(std::string* out, std::string_view s);
void BencodeAppendInt(std::string* out, int64_t v);

}  // namespace hawser
