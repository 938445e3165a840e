/*
 * Reads bencode through one cursor over a byte range and appends encoded values to strings.
 * ReadString and ReadInt work on a local position and move the cursor on success alone, whereas
 * SkipValue advances as it goes and can leave it inside a value it rejects. BencodeValidate starts
 * SkipValue at depth 0 and then requires the end of the input.
 */
#include "hawser/bencode.h"

#include <limits>

namespace hawser {

bool BencodeReader::Accept(char c) {
  if (pos_ < size_ && data_[pos_] == uint8_t(c)) {
    ++pos_;
    return true;
  }
  return false;
}

bool BencodeReader::ReadString(std::string_view* out) {
  size_t p = pos_;
  if (p >= size_ || data_[p] < '0' || data_[p] > '9') return false;
  uint64_t len = 0;
  while (p < size_ && data_[p] >= '0' && data_[p] <= '9') {
    len = len * 10 + (data_[p] - '0');
    // Testing after each digit also keeps len small enough that the next multiplication cannot
    // wrap.
    if (len > size_) return false;  // longer than the whole input
    ++p;
  }
  if (p >= size_ || data_[p] != ':') return false;
  ++p;
  // Here p is at most size_, so the subtraction cannot wrap, as p + len might.
  if (len > size_ - p) return false;
  *out = std::string_view(reinterpret_cast<const char*>(data_ + p), size_t(len));
  pos_ = p + size_t(len);
  return true;
}

bool BencodeReader::ReadInt(int64_t* out) {
  size_t p = pos_;
  if (p >= size_ || data_[p] != 'i') return false;
  ++p;
  bool neg = false;
  if (p < size_ && data_[p] == '-') {
    neg = true;
    ++p;
  }
  const size_t first = p;
  uint64_t v = 0;
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  while (p < size_ && data_[p] >= '0' && data_[p] <= '9') {
    const uint64_t d = data_[p] - '0';
    // Tests v * 10 + d against the limit without computing it: with v at 922337203685477580 a
    // positive number may end in 7 but not in 8.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
    ++p;
  }
  if (p == first || p >= size_ || data_[p] != 'e') return false;
  ++p;
  *out = neg ? int64_t(0 - v) : int64_t(v);
  pos_ = p;
  return true;
}

bool BencodeReader::SkipValue(int depth) {
  const int c = Peek();
  if (c == 'i') {
    int64_t v;
    return ReadInt(&v);
  }
  if (c >= '0' && c <= '9') {
    std::string_view s;
    return ReadString(&s);
  }
  if (c != 'l' && c != 'd') return false;
  // The outermost container comes in with depth 0, so 64 nested ones pass and the 65th fails.
  if (depth + 1 > kBencodeMaxDepth) return false;
  const bool dict = c == 'd';
  ++pos_;
  while (true) {
    if (AtEnd()) return false;
    if (Accept('e')) return true;
    if (dict) {
      std::string_view key;
      // A key followed directly by 'e' fails too, because SkipValue rejects 'e' as a value.
      if (!ReadString(&key)) return false;
    }
    if (!SkipValue(depth + 1)) return false;
  }
}

bool BencodeValidate(const uint8_t* data, size_t size) {
  BencodeReader r(data, size);
  return r.SkipValue(0) && r.AtEnd();
}

void BencodeAppendString(std::string* out, std::string_view s) {
  *out += std::to_string(s.size());
  *out += ':';
  out->append(s.data(), s.size());
}

void BencodeAppendInt(std::string* out, int64_t v) {
  *out += 'i';
  *out += std::to_string(v);
  *out += 'e';
}

}  // namespace hawser
