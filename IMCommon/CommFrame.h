#pragma once
// The server protocol frame: a 10-byte header (command code little-endian, serial number and
// total length big-endian) followed by typed attributes (type little-endian, big-endian length
// that includes the 6 attribute header bytes, value). Built and read in place in one buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/byte_order.h"

class CCommFrame {
 public:
  static constexpr uint32_t kHeaderSize = 10;
  static constexpr uint32_t kAttrHeaderSize = 6;
  // Largest frame a compressed frame (command 105) may carry.
  static constexpr uint32_t kMaxInflatedSize = 0x80000;
  static constexpr uint16_t kCompressedCmd = 105;
  static constexpr uint16_t kCompressData = 231;

  // A new frame holding only its header.
  CCommFrame(uint16_t cmdCode, uint32_t serial);
  // Wraps bytes already in memory; the buffer must hold at least the header and as many bytes as
  // its length field says (receivers check that first, or use FromBytes). With `adopt` the frame
  // owns the buffer, which must come from new unsigned char[].
  CCommFrame(unsigned char* buffer, bool adopt);
  CCommFrame(const CCommFrame& other);
  CCommFrame& operator=(const CCommFrame&) = delete;
  ~CCommFrame();

  // Copies received bytes into a new owned frame when they form one: at least the header, and a
  // length field equal to `size`. Null otherwise.
  static CCommFrame* FromBytes(const void* data, size_t size);
  // What a header (its first kHeaderSize bytes) declares, read before the rest has arrived.
  static uint16_t HeaderCmdCode(const unsigned char* header) { return plat::GetLE16(header); }
  static uint32_t HeaderLength(const unsigned char* header) { return plat::GetBE32(header + 6); }

  bool AddAttribute(uint16_t type, const void* bytes, uint32_t valueLength);
  bool AddU32Attribute(uint16_t type, uint32_t value);
  bool AddU16Attribute(uint16_t type, uint16_t value);
  bool AddU8Attribute(uint16_t type, uint8_t value);
  void SetFrameSerial(uint32_t serial);
  void SetFrameLen(uint32_t length);
  // Makes room for `capacity` bytes; the buffer is owned afterwards.
  bool Reserve(uint32_t capacity);

  uint16_t GetCmdCode() const;
  uint32_t GetFrameSerial() const;
  uint32_t GetFrameLen() const;
  const unsigned char* GetFrameBuffer(uint32_t& length) const;
  uint32_t GetCapacity() const { return capacity_; }
  bool IsAdopted() const { return adopt_; }

  // The first attribute of `type`; `value` points into the frame and stays valid while the frame
  // is unchanged.
  bool GetAttributeByType(uint16_t type, const unsigned char*& value, uint32_t& valueLength) const;
  // Appends the value of the first attribute of `type` to `text`.
  bool GetStringAttribute(uint16_t type, std::string& text) const;
  // The first attribute of `type` whose value has exactly that width; others of the type are
  // passed over.
  bool GetU32Attribute(uint16_t type, uint32_t& value) const;
  bool GetU16Attribute(uint16_t type, uint16_t& value) const;
  bool GetU8Attribute(uint16_t type, uint8_t& value) const;
  uint16_t GetAttributeCount(uint16_t type) const;
  // Asking for the entries of a list one after the other (0, 1, 2, ...) continues where the last
  // answer stopped, so that such a loop costs one pass over the frame.
  bool GetNthAttributeByType(uint16_t index, uint16_t type, const unsigned char*& value,
                             uint32_t& valueLength) const;

  // Walks the attributes of one type in frame order, each step continuing where the last one
  // stopped, so that reading a whole list costs one pass. Yields the same entries as
  // GetNthAttributeByType(0, 1, ...).
  struct Cursor {
    uint32_t offset = kHeaderSize;
  };
  bool NextAttributeByType(uint16_t type, Cursor& cursor, const unsigned char*& value,
                           uint32_t& valueLength) const;

  // Replaces a compressed frame (command 105, attribute 231) by the frame it carries.
  bool UnCompress();

 private:
  // Bytes the attribute walk may look at: the header's length, never beyond the buffer.
  uint32_t ScanEnd() const;
  // Next well-formed attribute at or after `offset`; false at the end or at a malformed one.
  bool AttributeAt(uint32_t offset, uint16_t& type, uint32_t& length) const;
  bool GetFixedWidth(uint16_t type, uint32_t width, const unsigned char*& value) const;

  void ForgetLastNth() const { lastNthValid_ = false; }

  unsigned char* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  bool adopt_ = false;
  // Where the last GetNthAttributeByType answer ended; dropped by every change of the frame.
  mutable bool lastNthValid_ = false;
  mutable uint16_t lastNthType_ = 0;
  mutable uint16_t lastNthIndex_ = 0;
  mutable Cursor lastNthCursor_;
};
