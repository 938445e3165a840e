#pragma once
// Records exchanged between the engine and its host (the tray module, the loader).
// They are little-endian, fixed-layout byte records whose first 32-bit word is the length;
// texts are NUL-terminated inside fixed slots. Always read and written field by field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/byte_order.h"

namespace hawser {

// ---- little-endian field access ----
using plat::GetLE16;
using plat::GetLE32;
using plat::GetLE64;
using plat::PutLE16;
using plat::PutLE32;
using plat::PutLE64;

// The text in a fixed slot: up to the first NUL, never past the slot (a full slot has no NUL).
inline std::string GetText(const uint8_t* slot, size_t size) {
  const void* nul = std::memchr(slot, 0, size);
  return std::string(reinterpret_cast<const char*>(slot),
                     nul ? static_cast<const uint8_t*>(nul) - slot : size);
}
// Writes a text into a fixed slot, cut to size - 1 bytes, NUL-filled behind it.
inline void PutText(uint8_t* slot, size_t size, std::string_view text) {
  if (size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(slot, text.data(), n);
  std::memset(slot + n, 0, size - n);
}
// Writes exactly `size` bytes of the text with no terminator (the 40-digit hash field).
inline void PutRaw(uint8_t* slot, size_t size, std::string_view text) {
  size_t n = text.size() < size ? text.size() : size;
  std::memcpy(slot, text.data(), n);
  std::memset(slot + n, 0, size - n);
}

// ---- command record ----
enum CommandCategory : uint32_t {
  CatStopEngine = 0,
  CatOnline = 1,
  CatAddTask = 2,
  CatQuery = 3,
  CatControlTask = 4,
  CatShare = 5,
  CatControlAll = 6,
  CatRateLimits = 7,
};

namespace cmd {
constexpr size_t kLength = 0, kCategory = 4, kCommand = 8, kReserved = 12, kParams = 16;
constexpr size_t kHeaderSize = 16;
constexpr size_t kPathSlot = 260;
constexpr size_t kHexHashLen = 40;
// Longest record the engine accepts: the largest command (2/3, 2/4) ends at 2080.
constexpr size_t kPostBlockSize = 3096;
// 2/1
constexpr size_t kMetaSaveFolder = 16, kMetaPath = 276;
// 2/2
constexpr size_t kHashTarget = 16, kHashHex = 276, kHashName = 577;
// 2/3, 2/4
constexpr size_t kUrl = 16, kUrlSize = 1024, kUrlTarget = 1040, kUrlReferer = 1300, kUrlCookie = 1560,
                 kUrlFourth = 1820;
constexpr size_t kUrlRecordEnd = 2080;
// 2/5
constexpr size_t kPlayHash = 16, kPlayName = 276, kPlayStartPlayer = 536;
// 3/x, 4/x
constexpr size_t kTaskNumber = 16, kQueryPath = 16, kQueryHash = 16;
// 5/1
constexpr size_t kSharePath = 16, kShareLevel = 276;
// 7
constexpr size_t kUploadLimit = 16, kDownloadLimit = 20;
}  // namespace cmd

// ---- command reply ----
namespace reply {
constexpr size_t kOnlineWord = 16;  // category 1: 20-byte reply
constexpr size_t kAddedSize = 16;   // category 2: a TaskAddedRecord
// In the reply of an add that made no task (number 0): 1 when the engine has told the user why
// with a notice, so that the host adds no word of its own; 0 otherwise, as in every report.
constexpr size_t kAddedTold = 8;
// List form (3/2 with number 0, 3/3): word 12 is the capacity in and the count out. At 16 is the
// host's pointer to its array of status records, 8 bytes wide here (offsets 16 to 23); a 32-bit
// layout would have 4 there and put anything after it 4 bytes earlier.
constexpr size_t kListCount = 12, kListArray = 16, kListHeaderSize = 24;
}  // namespace reply

// ---- response records ----
enum ResponseType : uint32_t { RespTaskStatus = 1, RespTaskRemoved = 4, RespTaskAdded = 5, RespNotice = 6 };

namespace status {
constexpr size_t kSize = 641;  // length without peer entries
constexpr size_t kLength = 0, kType = 4, kZero = 8, kTaskNumber = 12;
constexpr size_t kKind = 16, kKindSize = 12;
constexpr size_t kRunState = 28;
constexpr size_t kFileName = 32, kFolder = 292, kSlotSize = 260;
constexpr size_t kInfoHash = 552, kInfoHashSize = 40;
constexpr size_t kBytesSent = 593, kBytesReceived = 597, kTotalLength = 601, kMissing = 605;
constexpr size_t kRecvRate = 609, kEta = 613, kSendRate = 617, kElapsed = 621, kPercent = 625;
constexpr size_t kPeerCount = 629;
// Peer entries start at 633, inside the 641 bytes; the length word counts 641 + 8 per entry,
// so hosts read the count at 629, not the length.
constexpr size_t kPeers = 633, kPeerEntrySize = 8;
constexpr uint32_t kPeersWanted = 47;
constexpr size_t kReportBufferSize = 1024;  // 641 + 47 * 8 = 1017
// Run state as the status record shows it.
constexpr uint32_t kShowRunning = 0, kShowPaused = 1, kShowStopped = 2;
}  // namespace status

namespace removed {
constexpr size_t kSize = 280, kPath = 12, kTaskNumber = 272, kOne = 276;
}

// Notice: what the engine has to tell the user. The engine never waits for a user, so instead of
// a message box on its own thread it hands the host this record (a host that does not know the
// type ignores it). 12: task number (0 for none); 16: icon (message-box icon values);
// 20: caption, 84: text, both in the system code page.
namespace notice {
constexpr size_t kSize = 344, kTaskNumber = 12, kIcon = 16, kCaption = 20, kCaptionSize = 64, kText = 84,
                 kTextSize = 260;
constexpr uint32_t kIconError = 0x10, kIconWarning = 0x30, kIconInformation = 0x40;
}  // namespace notice

// Builders: each writes the whole record into `out` (which holds at least its size).
void WriteTaskAdded(uint8_t* out, uint32_t taskNumber);
void WriteTaskRemoved(uint8_t* out, std::string_view path, uint32_t taskNumber);
void WriteNotice(uint8_t* out, uint32_t taskNumber, uint32_t icon, std::string_view caption,
                 std::string_view text);

}  // namespace hawser

// The host's callback: one pointer to a response record, valid only during the call.
extern "C" typedef void (*ResponseCallback)(const void* record);

namespace hawser {
// EngineConfig: four 32-bit words; word 1 (offset 4) is 1 when a firewall may block incoming
// connections. The others are not read.
namespace engcfg {
constexpr size_t kSize = 16, kFirewallWord = 4;
}
}  // namespace hawser
