// Received frames: attribute walks over arbitrary bytes, and inflating compressed frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "IMCommon/CommFrame.h"
#include "scrivener/CrashMark.h"

// The harness never crashes on purpose; the registry is not linked in.
void MarkCrashInRegistry() {}

namespace {

void Walk(const CCommFrame& frame) {
  // Every type that occurs, read each way the codec offers.
  const unsigned char* value = nullptr;
  uint32_t len = 0;
  for (uint16_t type : {uint16_t{100}, uint16_t{104}, uint16_t{231}, uint16_t{2003}}) {
    const uint16_t count = frame.GetAttributeCount(type);
    CCommFrame::Cursor cursor;
    uint16_t walked = 0;
    while (frame.NextAttributeByType(type, cursor, value, len)) {
      volatile unsigned char sink = len > 0 ? value[len - 1] : 0;
      (void)sink;
      ++walked;
    }
    if (walked != count) __builtin_trap();
    if (count > 0 && !frame.GetNthAttributeByType(static_cast<uint16_t>(count - 1), type, value, len))
      __builtin_trap();
    if (frame.GetNthAttributeByType(count, type, value, len)) __builtin_trap();
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    frame.GetU32Attribute(type, u32);
    frame.GetU16Attribute(type, u16);
    frame.GetU8Attribute(type, u8);
    std::string text;
    frame.GetStringAttribute(type, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  if (mode & 1) {
    // The bytes as the zlib stream of a compressed frame.
    CCommFrame frame(CCommFrame::kCompressedCmd, 1);
    if (!frame.AddAttribute(CCommFrame::kCompressData, data, static_cast<uint32_t>(size))) return 0;
    if (frame.UnCompress()) {
      if (frame.GetFrameLen() != frame.GetCapacity() || frame.GetFrameLen() > CCommFrame::kMaxInflatedSize)
        __builtin_trap();
      Walk(frame);
    }
    return 0;
  }

  if (size < CCommFrame::kHeaderSize) return 0;
  // A received frame: as it came, when its length field is right; else with the length field
  // set to the bytes received, the way a receiver accepts it, so that the walks see any bytes.
  std::unique_ptr<CCommFrame> exact(CCommFrame::FromBytes(data, size));
  if (exact) {
    Walk(*exact);
    CCommFrame copy(*exact);
    Walk(copy);
    exact->UnCompress();
    Walk(*exact);
  }
  std::unique_ptr<unsigned char[]> raw(new unsigned char[size]);
  memcpy(raw.get(), data, size);
  if (CCommFrame::HeaderLength(raw.get()) > size) plat::PutBE32(raw.get() + 6, static_cast<uint32_t>(size));
  CCommFrame inPlace(raw.get(), false);
  Walk(inPlace);
  if (inPlace.UnCompress()) __builtin_trap();  // never on a borrowed buffer
  return 0;
}
