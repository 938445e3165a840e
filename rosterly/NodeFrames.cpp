/*
 * Turns plain values into frame attributes and back for the node client's request builders and
 * reply handlers. Failures come back as false or -1, so a caller can stop before it uses a
 * half-read reply. ReadStatus and RequiredAttribute pass their lookup through
 * RequiredAttributeFound, which gives missing attributes the same trace line.
 */
#include "rosterly/NodeFrames.h"

#include <cstring>

#include "IMCommon/des.h"
#include "rosterly/NodeRecords.h"

namespace rosterly {

CCommFrame* NewRequestFrame(uint16_t code) {
  return new CCommFrame(code, static_cast<uint32_t>(GetSerialNumber()));
}

bool AddEncrypted(CCommFrame& frame, uint16_t type, const void* data, size_t length) {
  if (length > 0xFFFF) return false;
  // The cipher works in 8-byte blocks, so its text can outgrow the data: 12 bytes become 16, and
  // the 8 spare bytes leave room even for a whole block of padding.
  std::vector<uint8_t> out(length + 8);
  const int n = CDesCipher::Encrypt(static_cast<const uint8_t*>(data), static_cast<int>(length), out.data(),
                                    static_cast<int>(out.size()));
  return n >= 0 && frame.AddAttribute(type, out.data(), static_cast<uint32_t>(n));
}

bool Decrypt(const unsigned char* value, uint32_t length, std::vector<unsigned char>& plain) {
  // A length of 16 or 0 passes, 12 does not.
  if (value == nullptr || length % 8 != 0 || length > 0xFFFF) return false;
  plain.assign(length, 0);
  return CDesCipher::Decrypt(value, static_cast<int>(length), plain.data(), static_cast<int>(plain.size())) ==
         static_cast<int>(length);
}

bool AddText(CCommFrame& frame, uint16_t type, const char* text) {
  if (text == nullptr) text = "";
  return frame.AddAttribute(type, text, static_cast<uint32_t>(std::strlen(text)));
}

bool ReadStatus(const CCommFrame& reply, uint32_t& status) {
  return RequiredAttributeFound(reply.GetU32Attribute(kStatus, status));
}

bool RequiredAttributeFound(bool found) {
  if (!found) Log()->Trace("Invalid frm!\n");
  return found;
}

bool RequiredAttribute(const CCommFrame& reply, uint16_t type, const unsigned char*& value,
                       uint32_t& length) {
  return RequiredAttributeFound(reply.GetAttributeByType(type, value, length));
}

int StatusOnlyResult(const CCommFrame& reply) {
  uint32_t status = 0;
  if (!ReadStatus(reply, status)) return -1;
  return status == 0 ? 1 : -1;
}

void ProtectBlock(const char* question, const char* answer, unsigned char (&block)[256]) {
  // Clears leftovers of the caller's buffer behind a short question or answer.
  std::memset(block, 0, sizeof block);
  CopyGbkText(reinterpret_cast<char*>(block), 128, question);
  CopyGbkText(reinterpret_cast<char*>(block + 128), 128, answer);
}

}  // namespace rosterly
