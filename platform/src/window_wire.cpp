/*
 * Turns window requests and replies into flat byte records and back, one byte at a time, so
 * neither struct padding nor the host's byte order reaches the wire. Encoding appends the head
 * fields in a fixed order, while parsing reads them at literal offsets, so both sides must change
 * together. The parsers answer NeedMore until a whole record is there and fill the caller's record
 * only on Ok.
 */
#include "platform/src/window_wire.h"

namespace plat::wire {

namespace {

// Low byte first, and only the low `bytes` bytes are kept: 0x1234 with `bytes` 1 adds just 0x34.
void Put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t x = 0;
  for (int i = 0; i < bytes; ++i) x |= uint64_t(p[i]) << (8 * i);
  return x;
}

}  // namespace

std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> v;
  v.reserve(kRequestHead + r.className.size() + r.title.size() + r.payload.size());
  Put(v, kRequestMagic, 4);
  Put(v, r.kind, 1);
  Put(v, r.flags, 1);
  Put(v, 0, 2);
  Put(v, r.hwnd, 8);
  Put(v, r.msg, 4);
  Put(v, r.timeoutMs, 4);
  Put(v, r.wParam, 8);
  Put(v, static_cast<uint64_t>(r.lParam), 8);
  Put(v, r.dwData, 8);
  Put(v, r.className.size(), 4);
  Put(v, r.title.size(), 4);
  Put(v, r.payload.size(), 4);
  v.insert(v.end(), r.className.begin(), r.className.end());
  v.insert(v.end(), r.title.begin(), r.title.end());
  v.insert(v.end(), r.payload.begin(), r.payload.end());
  return v;
}

Parse ParseRequest(const uint8_t* d, size_t n, Request* out, size_t* total) {
  if (n < kRequestHead) return Parse::NeedMore;
  if (Get(d, 4) != kRequestMagic) return Parse::Bad;
  uint8_t kind = d[4], flags = d[5];
  if (kind < kFind || kind > kPost || (flags & ~0x07) != 0 || Get(d + 6, 2) != 0) return Parse::Bad;
  uint32_t classLen = static_cast<uint32_t>(Get(d + 48, 4));
  uint32_t titleLen = static_cast<uint32_t>(Get(d + 52, 4));
  uint32_t payloadLen = static_cast<uint32_t>(Get(d + 56, 4));
  if (classLen > kMaxNameBytes || titleLen > kMaxNameBytes || payloadLen > kMaxPayloadBytes)
    return Parse::Bad;
  // Bytes without their flag are refused, but a flag with length 0 passes, so an empty title stays
  // distinct from no title.
  if ((classLen && !(flags & kHasClass)) || (titleLen && !(flags & kHasTitle)) ||
      (payloadLen && !(flags & kHasCopyData)))
    return Parse::Bad;
  // A find names a window; a send or post addresses one by handle.
  if (kind == kFind && (flags & kHasCopyData)) return Parse::Bad;
  if (kind == kPost && (flags & kHasCopyData)) return Parse::Bad;
  // Each length was capped above, so the sum is at most 60 + 1024 + 1024 + 16777216. The total is
  // reported before the size check, so a caller told NeedMore knows how much to read.
  size_t need = kRequestHead + size_t(classLen) + titleLen + payloadLen;
  if (total) *total = need;
  if (n < need) return Parse::NeedMore;
  // The buffer must hold exactly one record; bytes after it make the request bad.
  if (n > need) return Parse::Bad;
  Request r;
  r.kind = kind;
  r.flags = flags;
  r.hwnd = Get(d + 8, 8);
  r.msg = static_cast<uint32_t>(Get(d + 16, 4));
  r.timeoutMs = static_cast<uint32_t>(Get(d + 20, 4));
  r.wParam = Get(d + 24, 8);
  r.lParam = static_cast<int64_t>(Get(d + 32, 8));
  r.dwData = Get(d + 40, 8);
  const uint8_t* p = d + kRequestHead;
  r.className.assign(reinterpret_cast<const char*>(p), classLen);
  p += classLen;
  r.title.assign(reinterpret_cast<const char*>(p), titleLen);
  p += titleLen;
  r.payload.assign(p, p + payloadLen);
  *out = std::move(r);
  return Parse::Ok;
}

void EncodeReply(const Reply& r, uint8_t out[kReplySize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kReplyMagic >> (8 * i));
  out[4] = r.status;
  // The sign survives as two's complement: -2 travels as FE and seven FF bytes, and ParseReply
  // casts it back.
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(r.value) >> (8 * i));
}

Parse ParseReply(const uint8_t* d, size_t n, Reply* out) {
  if (n < kReplySize) return Parse::NeedMore;
  if (n > kReplySize || Get(d, 4) != kReplyMagic || d[4] > kBadRequest) return Parse::Bad;
  out->status = d[4];
  out->value = static_cast<int64_t>(Get(d + 5, 8));
  return Parse::Ok;
}

}  // namespace plat::wire
