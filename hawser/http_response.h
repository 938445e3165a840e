#pragma once
// Reading a source server's HTTP answer: header fields, the lengths it announces, where a
// redirect points, and the chunked transfer coding of its body. Every reader is bounded by the
// bytes it is given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hawser {

// The value of the first header line named `name` (any case, blanks after the colon optional),
// up to its line end. Only line starts are looked at, never another field's value.
std::optional<std::string_view> HeaderField(std::string_view header, std::string_view name);
// How many header lines carry the field `name`.
int HeaderFieldCount(std::string_view header, std::string_view name);

// Lengths are 32-bit throughout the engine: a value of 4 GiB or more is refused.
enum class LengthResult { Absent, Valid, Invalid, TooLarge };
struct ContentLength {
  LengthResult result = LengthResult::Absent;
  uint32_t value = 0;
};
// Content-Length: decimal digits only; repeated fields must agree.
ContentLength ReadContentLength(std::string_view header);
// A decimal text of digits only (blanks around it allowed), below 4 GiB.
ContentLength ReadDecimalLength(std::string_view text);

struct ContentRange {
  bool valid = false;
  uint64_t first = 0, last = 0, total = 0;
};
// "bytes first-last/total", all three known; invalid otherwise or with a total of 4 GiB or more.
ContentRange ReadContentRange(std::string_view header);

// True when the header says "Content-Type" begins with "text/html" (any case).
bool IsHtmlType(std::string_view header);
bool IsChunked(std::string_view header);

// A redirect target that may be followed: no CR or LF, "//" and after it a '/' that is not
// the last character.
bool IsUsableLocation(std::string_view location);

// Decodes "Transfer-Encoding: chunked" as it arrives in any splits. Chunk sizes have at most
// 8 hexadecimal digits; extensions and trailers are skipped within `lineLimit` bytes a line.
class ChunkedDecoder {
 public:
  enum class State { Size, Extension, Data, DataEnd, Trailer, Done, Error };
  explicit ChunkedDecoder(uint32_t lineLimit = 64 * 1024) : lineLimit_(lineLimit) {}
  // Hands the body bytes of `in` to `out`; returns false once the coding is broken. Bytes after
  // the last chunk's trailer are ignored.
  bool Feed(const uint8_t* in, size_t length, const std::function<void(const uint8_t*, size_t)>& out);
  bool Done() const { return state_ == State::Done; }
  bool Failed() const { return state_ == State::Error; }

 private:
  State state_ = State::Size;
  uint32_t lineLimit_;
  uint32_t lineBytes_ = 0;
  uint32_t digits_ = 0;
  uint64_t remaining_ = 0;
  bool sawCr_ = false;
  bool trailerLineEmpty_ = true;
};

}  // namespace hawser
