// Raw deflate and Deflate64 on arbitrary bytes, with zlib's inflate() as the differential
// oracle for deflate: whenever either decoder finishes a stream, both must finish it with the
// same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "freshet/archive/akw_inflate.h"

namespace {

constexpr size_t kCap = 1 << 18;  // output examined per input

// zlib's result: 1 finished, 0 ran out of input or past the cap, -1 bad data.
int Zlib(const uint8_t* d, size_t n, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) abort();
  static std::vector<uint8_t> buf(kCap + 1);
  z.next_in = const_cast<Bytef*>(d);
  z.avail_in = uInt(n);
  z.next_out = buf.data();
  z.avail_out = uInt(buf.size());
  int r = inflate(&z, Z_FINISH);
  out->assign(buf.begin(), buf.begin() + long(z.total_out));
  inflateEnd(&z);
  if (r == Z_STREAM_END) return 1;
  if (r == Z_DATA_ERROR) return -1;
  return 0;
}

struct VecSink : akw::IByteSink {
  std::vector<uint8_t> out;
  int Write(const uint8_t* d, size_t k) override {
    out.insert(out.end(), d, d + k);
    return akw::kDecodeOk;
  }
};

// The decoders are reused from run to run, as they are meant to be (Run starts afresh).
int Ours(bool deflate64, const uint8_t* d, size_t n, uint64_t limit, std::vector<uint8_t>* out) {
  static akw::CInflater plain(false), wide(true);
  akw::CMemorySource src(d, n);
  VecSink sink;
  int r = (deflate64 ? wide : plain).Run(src, sink, limit);
  *out = std::move(sink.out);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> ours, theirs;
  int r = Ours(false, data, size, kCap + 1, &ours);
  int z = Zlib(data, size, &theirs);
  if (ours.size() <= kCap && theirs.size() <= kCap) {
    if ((r == akw::kDecodeOk) != (z == 1)) abort();
    if (z == 1 && ours != theirs) abort();
    if (z == -1 && r == akw::kDecodeOk) abort();
  }
  std::vector<uint8_t> wide;
  Ours(true, data, size, kCap, &wide);
  return 0;
}
