// Engine reports are taken as the engine hands them over; the queue and the task list read
// them by their own length words and offsets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hawser/engine_records.h"
#include "perchlight/response_queue.h"
#include "perchlight/task_status_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine's record lives in a buffer of its own size; PutResponse sees only the pointer.
  std::vector<uint8_t> record(data, data + size);
  if (record.size() < 8) return 0;
  uint32_t length = hawser::GetLE32(record.data());
  // The engine never hands over fewer bytes than its length word says.
  if (length > record.size()) return 0;
  if (!perchlight::ReportLengthAllowed(hawser::GetLE32(record.data() + 4), length)) return 0;
  perchlight::Record copy(record.begin(), record.begin() + length);
  perchlight::TaskStatusStore store;
  if (hawser::GetLE32(copy.data() + 4) == hawser::RespTaskStatus) store.Update(copy);
  for (const auto& t : store.Entries()) {
    if (t.name.size() > hawser::status::kSlotSize) __builtin_trap();
  }
  return 0;
}
