#pragma once
// An engine's SendCommand2 that records every command record it is given and answers as told.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace perchlight::test {

struct SentCommand {
  std::vector<uint8_t> record;  // as many bytes as its length word says
  size_t replyBytesZeroed = 0;  // leading zero bytes of the reply block the tray handed over
  uint32_t Category() const;
  uint32_t Command() const;
};

struct RecordingEngine {
  std::mutex lock;
  std::vector<SentCommand> sent;
  std::vector<SentCommand> posted;  // through PostCommand
  int postResult = 0;
  int addResult = 0;
  // 3/4 and 3/5: the result and the 641-byte status reply.
  int queryResult = 1;
  std::vector<uint8_t> queryReply;
  int onlineResult = 1;
  uint32_t onlineWord = 0;  // 0 logged in
  int playResult = 0;
  uint32_t addedTask = 77;
  // A refused add: the engine has told the user why with a notice of its own.
  bool addedTold = false;
  // While set, CmdPlayMedia waits until it is cleared (a slow engine).
  std::atomic<bool> holdPlay{false};

  static RecordingEngine& Instance();
  void Reset();
  std::vector<SentCommand> Sent();
  size_t CountOf(uint32_t category, uint32_t command);
  std::vector<SentCommand> Posted();
};

extern "C" int RecordingSendCommand2(const void* record, void* reply);
extern "C" int RecordingPostCommand(const void* record);

}  // namespace perchlight::test
