#pragma once
// The tray's way to the engine: the engine's SendCommand2, given by the loader, and the records
// of the commands the tray sends. Every record is built in a zeroed block whose first word is its
// length, and every reply block is zeroed before the call.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace perchlight {

extern "C" {
typedef int (*SendCommandFn)(const void* record, void* reply);
typedef int (*PostCommandFn)(const void* record);
}

// Result of a command when no engine is bound.
inline constexpr int kNoEngine = -1;

class EngineLink {
 public:
  void Set(SendCommandFn send, PostCommandFn post);
  bool Bound() const;
  // SendCommand2 with a zeroed reply of `replySize`; kNoEngine without an engine.
  int Send(const std::vector<uint8_t>& record, std::vector<uint8_t>& reply, size_t replySize) const;
  // PostCommand: the engine queues the record (at most 3096 bytes) and carries it out later. The
  // only way sharing reaches it. kNoEngine without an engine.
  int Post(const std::vector<uint8_t>& record) const;

 private:
  SendCommandFn send_ = nullptr;
  PostCommandFn post_ = nullptr;
};

// The reply block a command record needs (12 bytes when the command has none).
size_t ReplySizeFor(uint32_t category, uint32_t command, const uint8_t* record, size_t length);

std::vector<uint8_t> NewRecord(size_t length, uint32_t category, uint32_t command);
std::vector<uint8_t> QueryOnlineRecord();
std::vector<uint8_t> SetRateLimitsRecord(uint32_t upload, uint32_t download);
std::vector<uint8_t> SharePathRecord(std::string_view path, uint32_t level);
std::vector<uint8_t> TaskControlRecord(uint32_t command, uint32_t task);
std::vector<uint8_t> PlayMediaRecord(std::string_view infoHash, std::string_view name, bool startPlayer);

}  // namespace perchlight
