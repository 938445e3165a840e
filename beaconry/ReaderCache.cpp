/*
 * Keeps one list of peers per query key, filled by Replace and read by JoinNames and Find. Lists
 * are refilled in place and not taken out of the map, so a list fetched under the map's lock can
 * be used after that lock is released, under its own.
 */
#include "beaconry/ReaderCache.h"

namespace beaconry {

std::shared_ptr<ReaderCache::PeerList> ReaderCache::ListOf(int32_t key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = lists_.find(key);
  return it == lists_.end() ? nullptr : it->second;
}

void ReaderCache::Replace(int32_t key, std::vector<PeerRecord>&& records) {
  std::shared_ptr<PeerList> list;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = lists_.find(key);
    if (it != lists_.end()) {
      list = it->second;
    } else if (!records.empty()) {
      list = std::make_shared<PeerList>();
      lists_.emplace(key, list);
    } else {
      return;
    }
  }
  std::lock_guard<std::mutex> g(list->lock);
  list->entries.clear();
  list->names.clear();
  list->entries.reserve(records.size());
  list->names.reserve(records.size());
  for (PeerRecord& r : records) {
    // The set takes a copy of the name, so this has to come before the move below.
    if (!list->names.insert(r.name).second) continue;
    list->entries.push_back(
        std::make_shared<const PeerEntry>(PeerEntry{std::move(r.name), r.first, r.second}));
  }
}

std::optional<std::string> ReaderCache::JoinNames(int32_t key, const std::string& own) const {
  const std::shared_ptr<PeerList> list = ListOf(key);
  if (!list) return std::nullopt;
  std::string joined;
  bool first = true;
  std::lock_guard<std::mutex> g(list->lock);
  for (const auto& e : list->entries) {
    if (e->name == own) continue;
    // The flag is used because joined may still be empty after a first entry with an empty name:
    // that entry and "ann" give ";ann".
    if (!first) joined.push_back(';');
    joined += e->name;
    first = false;
  }
  return joined;
}

std::shared_ptr<const PeerEntry> ReaderCache::Find(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [key, list] : lists_) {
    std::lock_guard<std::mutex> lg(list->lock);
    // The set answers a miss without a scan; it holds the same names as entries.
    if (list->names.count(name) == 0) continue;
    for (const auto& e : list->entries) {
      if (e->name == name) return e;
    }
  }
  return nullptr;
}

}  // namespace beaconry
