/*
 * Acts as the engine behind the two command entry points: each call copies its record into a
 * shared log, then answers with values the test has set. Log and answers live in one process-wide
 * object, because the plain C callbacks carry no context pointer. A test resets that object, sets
 * the answers, runs the code and reads back copies of the log.
 */
#include "perchlight/tests/recording_engine.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "hawser/engine_records.h"

namespace perchlight::test {

uint32_t SentCommand::Category() const { return hawser::GetLE32(record.data() + 4); }
uint32_t SentCommand::Command() const { return hawser::GetLE32(record.data() + 8); }

RecordingEngine& RecordingEngine::Instance() {
  static RecordingEngine engine;
  return engine;
}

// Leaves holdPlay as it is, so a test that sets it must also clear it.
void RecordingEngine::Reset() {
  std::lock_guard<std::mutex> g(lock);
  sent.clear();
  posted.clear();
  postResult = 0;
  addResult = 0;
  queryResult = 1;
  queryReply.clear();
  addedTask = 77;
  addedTold = false;
  onlineResult = 1;
  onlineWord = 0;
  playResult = 0;
}

std::vector<SentCommand> RecordingEngine::Sent() {
  std::lock_guard<std::mutex> g(lock);
  return sent;
}

std::vector<SentCommand> RecordingEngine::Posted() {
  std::lock_guard<std::mutex> g(lock);
  return posted;
}

size_t RecordingEngine::CountOf(uint32_t category, uint32_t command) {
  size_t n = 0;
  // Sent takes the lock itself and the mutex is not recursive, so the caller must not hold it.
  for (const auto& c : Sent()) n += c.Category() == category && c.Command() == command;
  return n;
}

extern "C" int RecordingSendCommand2(const void* record, void* reply) {
  RecordingEngine& e = RecordingEngine::Instance();
  const auto* r = static_cast<const uint8_t*>(record);
  uint32_t length = hawser::GetLE32(r);
  SentCommand c;
  c.record.assign(r, r + length);
  {
    // Logged before any waiting, and the lock is released again, so a test can see the play
    // command arrive and other threads can still send while holdPlay is set.
    std::lock_guard<std::mutex> g(e.lock);
    e.sent.push_back(c);
  }
  if (c.Category() == hawser::CatAddTask && c.Command() == 5) {
    while (e.holdPlay.load()) std::this_thread::yield();
  }
  std::lock_guard<std::mutex> g(e.lock);
  auto* out = static_cast<uint8_t*>(reply);
  switch (c.Category()) {
    case hawser::CatOnline:
      hawser::PutLE32(out + 16, e.onlineWord);
      return e.onlineResult;
    case hawser::CatAddTask:
      if (c.Command() == 5) return e.playResult;
      hawser::PutLE32(out, 16);
      hawser::PutLE32(out + 4, hawser::RespTaskAdded);
      hawser::PutLE32(out + hawser::reply::kAddedTold, e.addedTold ? 1 : 0);
      hawser::PutLE32(out + 12, e.addedTask);
      return e.addResult;
    case hawser::CatQuery:
      if (c.Command() == 4 || c.Command() == 5) {
        // An empty queryReply leaves the caller's buffer untouched; a longer one is cut to the
        // status size.
        if (!e.queryReply.empty())
          std::memcpy(out, e.queryReply.data(), std::min<size_t>(e.queryReply.size(), hawser::status::kSize));
        return e.queryResult;
      }
      return 1;
    default:
      return 0;
  }
}

extern "C" int RecordingPostCommand(const void* record) {
  RecordingEngine& e = RecordingEngine::Instance();
  const auto* r = static_cast<const uint8_t*>(record);
  SentCommand c;
  c.record.assign(r, r + hawser::GetLE32(r));
  std::lock_guard<std::mutex> g(e.lock);
  e.posted.push_back(c);
  return e.postResult;
}

}  // namespace perchlight::test
