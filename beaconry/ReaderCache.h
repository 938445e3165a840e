#pragma once
// The readers last reported for each query key. The map has its lock and each key's list its
// own; a look-up takes the map's lock before a list's. Entries are shared, so one still held by
// a reader of a list outlives its removal.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "beaconry/TrackerRecords.h"

namespace beaconry {

struct PeerEntry {
  std::string name;
  address_info first;
  std::optional<address_info> second;
};

class ReaderCache {
 public:
  // The list of `key` becomes the records in order, the first of each name kept. A list is
  // made only for a record to hold; an existing one is emptied even by no records.
  void Replace(int32_t key, std::vector<PeerRecord>&& records);
  // The names of `key`'s list but `own`, joined with ';' in list order; empty when no list.
  std::optional<std::string> JoinNames(int32_t key, const std::string& own) const;
  // The first entry of that name, lists searched in key order.
  std::shared_ptr<const PeerEntry> Find(const std::string& name) const;

 private:
  struct PeerList {
    mutable std::mutex lock;
    std::vector<std::shared_ptr<const PeerEntry>> entries;
    std::unordered_set<std::string> names;
  };
  std::shared_ptr<PeerList> ListOf(int32_t key) const;

  mutable std::mutex lock_;
  std::map<int32_t, std::shared_ptr<PeerList>> lists_;
};

}  // namespace beaconry
