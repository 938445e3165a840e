#pragma once
// The legacy PKWARE methods: shrink (1), reduce (2-5) and implode (6). Each decoder reads a
// least-significant-bit-first stream from an IByteSource and writes through an IByteSink in
// pieces of at most 32 KiB.
//
// Results: kDecodeOk or a negative DecodeResult of akw_inflate.h, or one of the library's
// error codes for the conditions the extraction raises (25116 "Bad block", 25305 "Stack
// overflow"). The output written before an error stays written.
#include <cstdint>

#include "freshet/archive/akw_inflate.h"

namespace akw {

// Method 1. Codes are at most 13 bits wide; a wider code, an unknown control code or a first
// code that is not a byte is 25116; an expansion of more than 8192 bytes is 25305.
// Decoding ends with the input or once limit bytes were written.
int Unshrink(IByteSource& src, IByteSink& sink, uint64_t limit = UINT64_MAX);

// Methods 2 to 5 (factor = method - 1). Ends at usize bytes; a follower set of more than 32
// bytes, or a follower index beyond its set, is bad data; input ending early is
// kDecodeInputEnded.
int Unreduce(IByteSource& src, IByteSink& sink, int factor, uint64_t usize);

// Method 6. flags is the entry's general purpose flag word (bit 1: 8 KiB window, bit 2:
// literal tree). Ends at usize bytes. Matches reaching before the first byte give zeros.
int Explode(IByteSource& src, IByteSink& sink, uint16_t flags, uint64_t usize);

}  // namespace akw
