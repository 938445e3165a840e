#pragma once
// Records that carry window messages between processes over the window socket.
//
// Request, little-endian, 60-byte head then the variable parts:
//    0 magic u32 "MVW1"       4 kind u8 (1 find, 2 send, 3 post)
//    5 flags u8 (1 class given, 2 title given, 4 copy data)       6 reserved u16 = 0
//    8 hwnd u64 (the receiver's own handle value)                16 msg u32
//   20 time limit ms u32      24 wParam u64     32 lParam i64     40 dwData u64
//   48 class length u32       52 title length u32                 56 payload length u32
//   60 class bytes, title bytes, payload bytes
// Reply, 13 bytes: magic u32 "MVR1", status u8, value i64.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::wire {

inline constexpr uint32_t kRequestMagic = 0x3157564Du;  // "MVW1"
inline constexpr uint32_t kReplyMagic = 0x3152564Du;    // "MVR1"
inline constexpr size_t kRequestHead = 60;
inline constexpr size_t kReplySize = 13;
inline constexpr uint32_t kMaxNameBytes = 1024;
inline constexpr uint32_t kMaxPayloadBytes = 16u * 1024u * 1024u;

enum Kind : uint8_t { kFind = 1, kSend = 2, kPost = 3 };
enum Flags : uint8_t { kHasClass = 1, kHasTitle = 2, kHasCopyData = 4 };
enum Status : uint8_t { kOk = 0, kNoWindow = 1, kTimedOut = 2, kBadRequest = 3 };

struct Request {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint64_t hwnd = 0;
  uint32_t msg = 0;
  uint32_t timeoutMs = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  uint64_t dwData = 0;
  std::string className;
  std::string title;
  std::vector<uint8_t> payload;
};

struct Reply {
  uint8_t status = 0;
  int64_t value = 0;
};

enum class Parse { Ok, NeedMore, Bad };

std::vector<uint8_t> EncodeRequest(const Request& r);
// Checks the head first: `*total` is set to the full record length once the head is in.
Parse ParseRequest(const uint8_t* data, size_t size, Request* out, size_t* total);
void EncodeReply(const Reply& r, uint8_t out[kReplySize]);
Parse ParseReply(const uint8_t* data, size_t size, Reply* out);

}  // namespace plat::wire
