#pragma once
// The last status report of each task, which the tray menu lists. Written on the delivery
// thread, read on the UI thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "perchlight/tray_menu.h"

namespace perchlight {

class TaskStatusStore {
 public:
  void Update(const std::vector<uint8_t>& statusRecord);
  void Remove(uint32_t taskNumber);
  // In ascending task order.
  std::vector<TaskEntry> Entries() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, TaskEntry> tasks_;
};

}  // namespace perchlight
