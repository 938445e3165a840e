#pragma once
// Small pieces the node client's handlers share: attribute codes, the trace log, building and
// reading frames, and the cipher applied to attribute values.
#include <cstdint>
#include <string>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "scrivener/TraceManager.h"

namespace rosterly {

// Attribute types of the node protocol.
enum : uint16_t {
  kStatus = 100,
  kErrorText = 102,
  kName = 104,
  kExtraCode = 115,
  kAccepted = 116,
  kLoginRecord = 200,
  kFriendInfo = 202,
  kMessage = 203,
  kAccount = 207,
  kContactAddress = 219,
  kPassword = 234,
  kState = 235,
  kProtect = 242,
  kText = 243,
  kOperation = 244,
  kUserId = 801,
  kClientKind = 804,
  kOemInfo = 805,
  kLoginZero = 2001,
};

inline CTraceManager* Log() { return CTraceManager::Instance(); }

// A request frame of `code` with the next serial number of the process.
CCommFrame* NewRequestFrame(uint16_t code);
// Adds the DES cipher text of `data` as attribute `type`; false when it cannot be made.
bool AddEncrypted(CCommFrame& frame, uint16_t type, const void* data, size_t length);
// The plain text of an encrypted attribute value; false unless it is whole blocks.
bool Decrypt(const unsigned char* value, uint32_t length, std::vector<unsigned char>& plain);
// Adds a NUL-terminated text (null: empty) without its terminator.
bool AddText(CCommFrame& frame, uint16_t type, const char* text);
// The reply's status when it carries a 4-byte one; without one, the trace line of an invalid
// frame.
bool ReadStatus(const CCommFrame& reply, uint32_t& status);
// An attribute the reply cannot do without; without it, the trace line of an invalid frame.
bool RequiredAttribute(const CCommFrame& reply, uint16_t type, const unsigned char*& value, uint32_t& length);
// Passes `found` through, tracing an invalid frame when it is false.
bool RequiredAttributeFound(bool found);
// Replies that say only yes or no: 1 for status 0, -1 otherwise or without a status.
int StatusOnlyResult(const CCommFrame& reply);
// The 256-byte protection block: question at 0, answer at 128, zero-filled.
void ProtectBlock(const char* question, const char* answer, unsigned char (&block)[256]);

}  // namespace rosterly
