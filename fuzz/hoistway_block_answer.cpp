// Answers of the block protocol as the server sends them: the header's length is taken only
// within its bounds, and the start and block answers are read only within what arrived.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hoistway/BlockProtocol.h"

// The harness never crashes on purpose; the registry is not linked in.
void MarkCrashInRegistry() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = hoistway::AnswerLength(data, size);
  if (length != 0 && (length < hoistway::kMinAnswerSize || length > hoistway::kMaxAnswerSize))
    __builtin_trap();
  // What a receiver holds after reading the announced length, or whatever came.
  const size_t held = length != 0 && length <= size ? length : size;
  const std::vector<uint8_t> answer(data, data + held);
  uint32_t session = 0;
  const bool started = hoistway::ParseStartAnswer(answer.data(), answer.size(), session);
  if (started && length != answer.size()) __builtin_trap();
  const bool accepted = hoistway::BlockAnswerAccepts(answer.data(), answer.size());
  if (accepted && length != answer.size()) __builtin_trap();
  return 0;
}
