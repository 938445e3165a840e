/*
 * Decodes fixed-size engine status records into one entry per task number, a later report
 * replacing the earlier one. A mutex guards the map, and readers get copies, so they can use the
 * list without holding the lock.
 */
#include "perchlight/task_status_store.h"

#include "hawser/engine_records.h"

namespace perchlight {

void TaskStatusStore::Update(const std::vector<uint8_t>& r) {
  namespace st = hawser::status;
  // A short record is dropped whole, which keeps the fixed offsets below inside the buffer.
  if (r.size() < st::kSize) return;
  TaskEntry t;
  t.taskNumber = hawser::GetLE32(r.data() + st::kTaskNumber);
  t.kind = hawser::GetText(r.data() + st::kKind, st::kKindSize);
  t.name = hawser::GetText(r.data() + st::kFileName, st::kSlotSize);
  t.path = hawser::GetText(r.data() + st::kFolder, st::kSlotSize);
  t.percent = static_cast<int32_t>(hawser::GetLE32(r.data() + st::kPercent));
  t.peers = hawser::GetLE32(r.data() + st::kPeerCount);
  t.receiveRate = static_cast<int32_t>(hawser::GetLE32(r.data() + st::kRecvRate));
  // Taken only after decoding, so a reader waits just for the map update.
  std::lock_guard<std::mutex> g(lock_);
  tasks_[t.taskNumber] = std::move(t);
}

void TaskStatusStore::Remove(uint32_t taskNumber) {
  std::lock_guard<std::mutex> g(lock_);
  tasks_.erase(taskNumber);
}

std::vector<TaskEntry> TaskStatusStore::Entries() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<TaskEntry> out;
  for (const auto& [n, t] : tasks_) out.push_back(t);
  return out;
}

void TaskStatusStore::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  tasks_.clear();
}

}  // namespace perchlight
