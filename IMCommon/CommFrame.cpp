/*
 * Builds and reads protocol frames in one contiguous buffer. Adding an attribute writes behind the
 * stated length, growing the buffer when needed, and then raises that length; the getters rest on
 * a single bounds-checked walk through the attributes. The length in the header marks the end of
 * the data, while capacity_ is what is allocated, and the walk trusts neither alone. A change may
 * replace the buffer, so value pointers handed out earlier must not be used after it.
 */
#include "IMCommon/CommFrame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "scrivener/TraceManager.h"

namespace {

using plat::GetBE32;
using plat::GetLE16;
using plat::PutBE32;
using plat::PutLE16;

// A 2-byte command, a 4-byte serial and a 4-byte length end at 10, which is kHeaderSize.
// HeaderLength in the class uses the same offset 6 and must agree.
constexpr size_t kCmdOffset = 0;
constexpr size_t kSerialOffset = 2;
constexpr size_t kLengthOffset = 6;

}  // namespace

CCommFrame::CCommFrame(uint16_t cmdCode, uint32_t serial)
    : buffer_(new unsigned char[kHeaderSize]), capacity_(kHeaderSize), adopt_(true) {
  PutLE16(buffer_ + kCmdOffset, cmdCode);
  PutBE32(buffer_ + kSerialOffset, serial);
  PutBE32(buffer_ + kLengthOffset, kHeaderSize);
}

// Takes the capacity from the length field, so adding to a full wrapped frame goes through
// Reserve, which moves it to an owned buffer and leaves the caller's bytes alone.
CCommFrame::CCommFrame(unsigned char* buffer, bool adopt) : buffer_(buffer), adopt_(adopt) {
  capacity_ = buffer_ != nullptr ? GetBE32(buffer_ + kLengthOffset) : 0;
}

// Copies the full capacity into an owned buffer, whoever owns the source. The buffer starts
// zeroed, so copying a frame without a buffer gives a header with length 0, to which AddAttribute
// refuses to add.
CCommFrame::CCommFrame(const CCommFrame& other)
    : buffer_(new unsigned char[std::max(other.capacity_, kHeaderSize)]()),
      capacity_(other.capacity_),
      adopt_(true) {
  if (other.buffer_ != nullptr) memcpy(buffer_, other.buffer_, other.capacity_);
  if (capacity_ < kHeaderSize) capacity_ = kHeaderSize;
}

CCommFrame::~CCommFrame() {
  if (adopt_) delete[] buffer_;
}

CCommFrame* CCommFrame::FromBytes(const void* data, size_t size) {
  if (data == nullptr || size < kHeaderSize || size > UINT32_MAX) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The constructor takes capacity_ from this field, so equality with size makes the capacity
  // match the allocation below.
  if (GetBE32(bytes + kLengthOffset) != size) return nullptr;
  auto* copy = new (std::nothrow) unsigned char[size];
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, size);
  auto* frame = new (std::nothrow) CCommFrame(copy, true);
  // No frame has taken over the copy yet, so it must be freed here. On success the caller owns the
  // returned frame.
  if (frame == nullptr) delete[] copy;
  return frame;
}

// Only ever grows. If memory runs out the old buffer and its contents stay as they were.
bool CCommFrame::Reserve(uint32_t capacity) {
  if (capacity_ >= capacity) return true;
  ForgetLastNth();
  auto* grown = new (std::nothrow) unsigned char[capacity];
  if (grown == nullptr) return false;
  if (buffer_ != nullptr) memcpy(grown, buffer_, capacity_);
  // Zeroed so that raising the length with SetFrameLen never exposes uninitialised memory.
  memset(grown + capacity_, 0, capacity - capacity_);
  // A buffer that was only wrapped still belongs to the caller and is not freed.
  if (adopt_) delete[] buffer_;
  buffer_ = grown;
  capacity_ = capacity;
  adopt_ = true;
  return true;
}

// Appends one attribute and returns false with the frame's contents unchanged if it cannot. The
// bytes must not lie inside this frame, because growing may free the old buffer before they are
// copied.
bool CCommFrame::AddAttribute(uint16_t type, const void* bytes, uint32_t valueLength) {
  if (buffer_ == nullptr || (bytes == nullptr && valueLength != 0)) return false;
  ForgetLastNth();
  const uint32_t frameLen = GetFrameLen();
  // Computed in 64 bits: a value length close to UINT32_MAX would wrap in 32 bits and pass the
  // size checks.
  const uint64_t attrLen = uint64_t{valueLength} + kAttrHeaderSize;
  const uint64_t newLen = uint64_t{frameLen} + attrLen;
  if (frameLen < kHeaderSize || frameLen > capacity_ || newLen > UINT32_MAX) return false;
  if (newLen > capacity_) {
    // Grow by half again as much at least, so that long lists are built in linear time.
    uint64_t want = std::max<uint64_t>(newLen, uint64_t{capacity_} + capacity_ / 2);
    want = std::min<uint64_t>(want, UINT32_MAX);
    // If the generous size cannot be had, the exact one is tried. From capacity 20, a frame
    // growing to 30 gets 30; the next 10 bytes ask for 40 and get 45.
    if (!Reserve(static_cast<uint32_t>(want)) && !Reserve(static_cast<uint32_t>(newLen))) return false;
  }
  unsigned char* p = buffer_ + frameLen;
  PutLE16(p, type);
  PutBE32(p + 2, static_cast<uint32_t>(attrLen));
  if (valueLength != 0) memcpy(p + kAttrHeaderSize, bytes, valueLength);
  // The length is written last, once the attribute behind it is complete.
  PutBE32(buffer_ + kLengthOffset, static_cast<uint32_t>(newLen));
  return true;
}

bool CCommFrame::AddU32Attribute(uint16_t type, uint32_t value) {
  unsigned char v[4];
  PutBE32(v, value);
  return AddAttribute(type, v, sizeof v);
}

bool CCommFrame::AddU16Attribute(uint16_t type, uint16_t value) {
  // Values are written high byte first, unlike the attribute type, which is little-endian.
  const unsigned char v[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  return AddAttribute(type, v, sizeof v);
}

bool CCommFrame::AddU8Attribute(uint16_t type, uint8_t value) { return AddAttribute(type, &value, 1); }

void CCommFrame::SetFrameSerial(uint32_t serial) {
  if (buffer_ != nullptr) PutBE32(buffer_ + kSerialOffset, serial);
}

// Changes the header field only; no bytes are moved and no room is made.
void CCommFrame::SetFrameLen(uint32_t length) {
  ForgetLastNth();
  if (buffer_ != nullptr) PutBE32(buffer_ + kLengthOffset, length);
}

uint16_t CCommFrame::GetCmdCode() const { return buffer_ != nullptr ? GetLE16(buffer_ + kCmdOffset) : 0; }

uint32_t CCommFrame::GetFrameSerial() const {
  return buffer_ != nullptr ? GetBE32(buffer_ + kSerialOffset) : 0;
}

uint32_t CCommFrame::GetFrameLen() const { return buffer_ != nullptr ? GetBE32(buffer_ + kLengthOffset) : 0; }

// The length returned is the one stated in the header, which can be smaller than the capacity.
const unsigned char* CCommFrame::GetFrameBuffer(uint32_t& length) const {
  length = GetFrameLen();
  return buffer_;
}

// SetFrameLen can state more than is allocated, hence the smaller of the two.
uint32_t CCommFrame::ScanEnd() const {
  if (buffer_ == nullptr) return 0;
  return std::min(GetFrameLen(), capacity_);
}

// Checks the 6 header bytes before reading them, then the stated length. In a 20-byte frame with
// one 4-byte value, offset 10 gives length 10 and ends at 20; offset 20 fails since 26 is past the
// end. The minimum of 6 also guarantees that a walk moves forward.
bool CCommFrame::AttributeAt(uint32_t offset, uint16_t& type, uint32_t& length) const {
  const uint64_t end = ScanEnd();
  if (uint64_t{offset} + kAttrHeaderSize > end) return false;
  type = GetLE16(buffer_ + offset);
  length = GetBE32(buffer_ + offset + 2);
  // A length below the attribute header or past the frame ends the walk.
  return length >= kAttrHeaderSize && uint64_t{offset} + length <= end;
}

bool CCommFrame::NextAttributeByType(uint16_t type, Cursor& cursor, const unsigned char*& value,
                                     uint32_t& valueLength) const {
  uint16_t t = 0;
  uint32_t len = 0;
  // A cursor set below the header is lifted, so that header bytes are not read as an attribute.
  uint32_t offset = std::max(cursor.offset, kHeaderSize);
  while (AttributeAt(offset, t, len)) {
    const uint32_t here = offset;
    offset += len;
    if (t == type) {
      value = buffer_ + here + kAttrHeaderSize;
      valueLength = len - kAttrHeaderSize;
      cursor.offset = offset;
      return true;
    }
  }
  // Left at the stopping point, so asking again on an unchanged frame returns false again.
  cursor.offset = offset;
  return false;
}

bool CCommFrame::GetAttributeByType(uint16_t type, const unsigned char*& value, uint32_t& valueLength) const {
  Cursor cursor;
  return NextAttributeByType(type, cursor, value, valueLength);
}

// Takes the value by its length, so zero bytes inside it are kept and no terminator is expected.
bool CCommFrame::GetStringAttribute(uint16_t type, std::string& text) const {
  const unsigned char* value = nullptr;
  uint32_t len = 0;
  if (!GetAttributeByType(type, value, len)) return false;
  text.append(reinterpret_cast<const char*>(value), len);
  return true;
}

// The exact width is what lets the callers read their 4, 2 or 1 bytes without a further check.
bool CCommFrame::GetFixedWidth(uint16_t type, uint32_t width, const unsigned char*& value) const {
  Cursor cursor;
  uint32_t len = 0;
  while (NextAttributeByType(type, cursor, value, len)) {
    if (len == width) return true;
  }
  return false;
}

bool CCommFrame::GetU32Attribute(uint16_t type, uint32_t& value) const {
  const unsigned char* p = nullptr;
  if (!GetFixedWidth(type, 4, p)) return false;
  value = GetBE32(p);
  return true;
}

bool CCommFrame::GetU16Attribute(uint16_t type, uint16_t& value) const {
  const unsigned char* p = nullptr;
  if (!GetFixedWidth(type, 2, p)) return false;
  value = static_cast<uint16_t>((p[0] << 8) | p[1]);
  return true;
}

bool CCommFrame::GetU8Attribute(uint16_t type, uint8_t& value) const {
  const unsigned char* p = nullptr;
  if (!GetFixedWidth(type, 1, p)) return false;
  value = p[0];
  return true;
}

uint16_t CCommFrame::GetAttributeCount(uint16_t type) const {
  uint16_t count = 0;
  Cursor cursor;
  const unsigned char* value = nullptr;
  uint32_t len = 0;
  while (NextAttributeByType(type, cursor, value, len)) ++count;
  return count;
}

// Resumes behind the last answer only for the same type and a higher index; otherwise it counts
// from the first entry. After index 2, asking for 3 looks at one more entry. Though const, it
// updates the remembered position, so threads sharing a frame must not call it at once.
bool CCommFrame::GetNthAttributeByType(uint16_t index, uint16_t type, const unsigned char*& value,
                                       uint32_t& valueLength) const {
  Cursor cursor;
  uint32_t i = 0;
  if (lastNthValid_ && lastNthType_ == type && lastNthIndex_ < index) {
    cursor = lastNthCursor_;
    i = lastNthIndex_ + 1u;
  }
  const unsigned char* v = nullptr;
  uint32_t len = 0;
  for (;; ++i) {
    if (!NextAttributeByType(type, cursor, v, len)) return false;
    if (i == index) {
      value = v;
      valueLength = len;
      lastNthValid_ = true;
      lastNthType_ = type;
      lastNthIndex_ = index;
      lastNthCursor_ = cursor;
      return true;
    }
  }
}

// Inflates into a scratch buffer of the largest allowed size, checks the result, and then swaps in
// a copy of the exact size. On failure the frame stays as it was.
bool CCommFrame::UnCompress() {
  // The old buffer is deleted at the end, which is allowed only when the frame owns it.
  if (!adopt_) {
    CTraceManager::Instance()->Trace(
        3, "CCommFrame::UnCompress CallInvalid  when adopt =  false cann't call UnCompress");
    return false;
  }
  if (GetCmdCode() != kCompressedCmd) return false;

  const unsigned char* packed = nullptr;
  uint32_t packedLen = 0;
  if (!GetAttributeByType(kCompressData, packed, packedLen)) {
    CTraceManager::Instance()->Trace(3, "CCommFrame uncompress not found COMPRESS_DATA Failed\n");
    return false;
  }

  auto* work = new (std::nothrow) unsigned char[kMaxInflatedSize];
  // Goes in as the room available and comes back as the size produced; a larger frame makes
  // uncompress fail instead of overrunning work.
  uLongf inflated = kMaxInflatedSize;
  const bool ok = work != nullptr && uncompress(work, &inflated, packed, packedLen) == Z_OK &&
                  inflated >= kHeaderSize && GetBE32(work + kLengthOffset) == inflated;
  if (!ok) {
    // Nothing of the carried frame is taken unless it is a whole frame of its stated length.
    CTraceManager::Instance()->Trace(3, "CCommFrame uncompress Failed\n");
    delete[] work;
    return false;
  }
  auto* carried = new (std::nothrow) unsigned char[inflated];
  if (carried == nullptr) {
    CTraceManager::Instance()->Trace(3, "CCommFrame uncompress Failed\n");
    delete[] work;
    return false;
  }
  memcpy(carried, work, inflated);
  delete[] work;
  ForgetLastNth();
  // Must wait until here, because packed points into this buffer.
  delete[] buffer_;
  buffer_ = carried;
  capacity_ = static_cast<uint32_t>(inflated);
  return true;
}
