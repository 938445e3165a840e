#pragma once
// Inflate (ZIP method 8, raw deflate) and Deflate64 (method 9) in one decoder, plus the
// byte-stream seams that every decoder of the archive library reads and writes through.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace akw {

// Outcome of a decode. The negative values are the ones the extraction understands.
enum DecodeResult : int {
  kDecodeOk = 0,
  kDecodeWriteFailed = -2,  // the sink refused the output
  kDecodeInputEnded = -3,   // compressed input ran out before the stream's end
  kDecodeBadData = -4,      // malformed stream
  kDecodeCancelled = -5,
};

// Compressed input: Read returns the number of bytes placed in buf, 0 at the end.
class IByteSource {
 public:
  virtual ~IByteSource() = default;
  virtual size_t Read(uint8_t* buf, size_t n) = 0;
};

// Uncompressed output: Write returns kDecodeOk or a negative DecodeResult to stop the decode.
class IByteSink {
 public:
  virtual ~IByteSink() = default;
  virtual int Write(const uint8_t* data, size_t n) = 0;
};

// A source over a block of memory.
class CMemorySource final : public IByteSource {
 public:
  CMemorySource(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  size_t Read(uint8_t* buf, size_t n) override;

 private:
  const uint8_t* p_;
  size_t left_;
};

// The decoder. One object decodes one stream; it is not tied to any global state, so several
// may run at once.
class CInflater {
 public:
  // deflate64 selects the 64 KiB window, length code 285 with 16 extra bits and distance
  // codes 30 and 31.
  explicit CInflater(bool deflate64);
  ~CInflater();
  CInflater(const CInflater&) = delete;
  CInflater& operator=(const CInflater&) = delete;

  // Decodes one raw stream from src into sink, in pieces of at most chunk bytes, reading the
  // source in pieces of at most readChunk bytes. Stops without error once limit bytes were
  // produced (ZIP entries end at their stated size whatever follows). Returns kDecodeOk
  // after the final block, or the first error.
  int Run(IByteSource& src, IByteSink& sink, uint64_t limit = UINT64_MAX, size_t chunk = 32768,
          size_t readChunk = 32768);

  uint64_t TotalOut() const { return totalOut_; }
  // Compressed bytes the decode consumed (whole bytes, counting a partial last byte).
  uint64_t TotalIn() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t totalOut_ = 0;
};

// Convenience for tests and fuzzing: decodes a whole buffer. out receives what was produced
// before any error.
int InflateBuffer(const uint8_t* data, size_t size, bool deflate64, uint64_t limit,
                  std::vector<uint8_t>* out);

}  // namespace akw
