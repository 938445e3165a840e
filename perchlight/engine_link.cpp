/*
 * Holds the two function pointers through which the tray reaches the engine, and builds the
 * records they carry. The builders start from NewRecord, which zeroes the block and fills in three
 * header words, then put their arguments at fixed offsets. Send also fills a reply block in the
 * caller's vector, while Post brings back only a result code.
 */
#include "perchlight/engine_link.h"

#include <atomic>

#include "hawser/engine_records.h"

namespace perchlight {

void EngineLink::Set(SendCommandFn send, PostCommandFn post) {
  send_ = send;
  post_ = post;
}

// Looks at the send pointer only; Post can still return kNoEngine.
bool EngineLink::Bound() const { return send_ != nullptr; }

int EngineLink::Send(const std::vector<uint8_t>& record, std::vector<uint8_t>& reply,
                     size_t replySize) const {
  // Comes before the check for an engine, because callers such as AddTask read the reply even
  // after kNoEngine.
  reply.assign(replySize, 0);
  if (!send_) return kNoEngine;
  return send_(record.data(), reply.data());
}

int EngineLink::Post(const std::vector<uint8_t>& record) const {
  if (!post_) return kNoEngine;
  return post_(record.data());
}

size_t ReplySizeFor(uint32_t category, uint32_t command, const uint8_t* record, size_t length) {
  switch (category) {
    case hawser::CatOnline:
      return 20;
    case hawser::CatAddTask:
      return hawser::reply::kAddedSize;
    case hawser::CatQuery: {
      // Command 2 with task number 0 asks for the list, and a record under 20 bytes counts the
      // same. The length test must stay first: it keeps GetLE32 from reading past a short record.
      bool list = command == 3 ||
                  (command == 2 && (length < 20 || hawser::GetLE32(record + hawser::cmd::kTaskNumber) == 0));
      // A list query gets the header alone, capacity 0: the array pointer stays null.
      return list ? hawser::reply::kListHeaderSize : hawser::status::kSize;
    }
    default:
      return 12;
  }
}

// length must at least cover the three header words written here.
std::vector<uint8_t> NewRecord(size_t length, uint32_t category, uint32_t command) {
  std::vector<uint8_t> r(length, 0);
  hawser::PutLE32(r.data() + hawser::cmd::kLength, static_cast<uint32_t>(length));
  hawser::PutLE32(r.data() + hawser::cmd::kCategory, category);
  hawser::PutLE32(r.data() + hawser::cmd::kCommand, command);
  return r;
}

std::vector<uint8_t> QueryOnlineRecord() { return NewRecord(16, hawser::CatOnline, 1); }

std::vector<uint8_t> SetRateLimitsRecord(uint32_t upload, uint32_t download) {
  auto r = NewRecord(24, hawser::CatRateLimits, 1);
  hawser::PutLE32(r.data() + hawser::cmd::kUploadLimit, upload);
  hawser::PutLE32(r.data() + hawser::cmd::kDownloadLimit, download);
  return r;
}

std::vector<uint8_t> SharePathRecord(std::string_view path, uint32_t level) {
  auto r = NewRecord(280, hawser::CatShare, 1);
  hawser::PutText(r.data() + hawser::cmd::kSharePath, hawser::cmd::kPathSlot, path);
  hawser::PutLE32(r.data() + hawser::cmd::kShareLevel, level);
  return r;
}

std::vector<uint8_t> TaskControlRecord(uint32_t command, uint32_t task) {
  auto r = NewRecord(20, hawser::CatControlTask, command);
  hawser::PutLE32(r.data() + hawser::cmd::kTaskNumber, task);
  return r;
}

std::vector<uint8_t> PlayMediaRecord(std::string_view infoHash, std::string_view name, bool startPlayer) {
  auto r = NewRecord(540, hawser::CatAddTask, 5);
  // The hash's slot ends where the name's begins.
  hawser::PutText(r.data() + hawser::cmd::kPlayHash, hawser::cmd::kPlayName - hawser::cmd::kPlayHash,
                  infoHash);
  hawser::PutText(r.data() + hawser::cmd::kPlayName, hawser::cmd::kPathSlot, name);
  hawser::PutLE32(r.data() + hawser::cmd::kPlayStartPlayer, startPlayer ? 1 : 0);
  return r;
}

}  // namespace perchlight
