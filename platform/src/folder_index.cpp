#include "platform/src/folder_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat::internal {

namespace {

std::string Folded(std::string_view s) {
  std::string f(s);
  for (char& c : f)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return f;
}

// What tells that a folder changed: a create, delete or rename in it moves its change times,
// and on most file systems its size or link count too (which helps where the times are coarse).
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtim {};
  struct timespec ctim {};
  off_t size = 0;
  nlink_t nlink = 0;
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
           ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec && size == o.size &&
           nlink == o.nlink;
  }
};

Stamp StampOf(const struct stat& st) {
  Stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtim = st.st_mtim;
  s.ctim = st.st_ctim;
  s.size = st.st_size;
  s.nlink = st.st_nlink;
  return s;
}

struct Index {
  Stamp stamp;
  // Folded name -> the names on disk that fold to it, in byte order.
  std::unordered_map<std::string, std::vector<std::string>> names;
  uint64_t lastUse = 0;

  void Insert(const std::string& name) {
    auto& v = names[Folded(name)];
    auto it = std::lower_bound(v.begin(), v.end(), name);
    if (it == v.end() || *it != name) v.insert(it, name);
  }
  void Erase(const std::string& name) {
    auto found = names.find(Folded(name));
    if (found == names.end()) return;
    auto& v = found->second;
    v.erase(std::remove(v.begin(), v.end(), name), v.end());
    if (v.empty()) names.erase(found);
  }
  std::string Match(const std::string& element) const {
    auto found = names.find(Folded(element));
    return found == names.end() ? std::string() : found->second.front();
  }
};

// Enough for the folders a program works in at once; the least recently used one goes first.
constexpr std::size_t kMaxFolders = 64;

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, Index> folders;
  uint64_t clock = 0;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: lookups may run while statics go away
  return *cache;
}

std::atomic<uint64_t> g_reads{0};

std::string FolderKey(const std::string& folder) { return folder.empty() ? std::string(".") : folder; }

// Splits a native path into its folder key and last element ("" for a root or a bare dot).
void Split(std::string_view native, std::string& folder, std::string& name) {
  std::string p(native);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto pos = p.find_last_of('/');
  folder = pos == std::string::npos ? std::string(".") : pos == 0 ? std::string("/") : p.substr(0, pos);
  name = pos == std::string::npos ? p : p.substr(pos + 1);
  if (name == "." || name == ".." || name == "/") name.clear();
}

}  // namespace

std::string MatchInFolder(const std::string& folderPath, const std::string& element,
                          const struct stat* folderStat) {
  const std::string folder = FolderKey(folderPath);
  struct stat st;
  if (folderStat)
    st = *folderStat;
  else if (!element.empty() && stat(folder.c_str(), &st) != 0)
    return {};
  if (element.empty() || !S_ISDIR(st.st_mode)) return {};
  const Stamp stamp = StampOf(st);
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.folders.find(folder);
    if (it != c.folders.end() && it->second.stamp == stamp) {
      it->second.lastUse = ++c.clock;
      return it->second.Match(element);
    }
  }
  // Read outside the lock. The stamp was taken first: a change during the read shows as a
  // different stamp at the next lookup.
  Index fresh;
  fresh.stamp = stamp;
  DIR* d = opendir(folder.c_str());
  if (!d) return {};
  g_reads.fetch_add(1, std::memory_order_relaxed);
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") fresh.Insert(std::string(n));
  }
  closedir(d);
  std::string match = fresh.Match(element);
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.folders.size() >= kMaxFolders && c.folders.find(folder) == c.folders.end()) {
    auto oldest = std::min_element(c.folders.begin(), c.folders.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    c.folders.erase(oldest);
  }
  fresh.lastUse = ++c.clock;
  c.folders[folder] = std::move(fresh);
  return match;
}

namespace {
// The index of the folder of `native`, stamped anew after this process changed the folder, with
// the last element of `native` in `name`; nullptr when that folder has no index (or is gone) or
// `native` names no element. Called under the cache's lock.
Index* OwnChangeIn(Cache& c, const std::string& native, std::string& name) {
  std::string folder;
  Split(native, folder, name);
  if (name.empty()) return nullptr;
  auto it = c.folders.find(folder);
  if (it == c.folders.end()) return nullptr;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    c.folders.erase(it);
    return nullptr;
  }
  it->second.stamp = StampOf(st);
  return &it->second;
}
}  // namespace

void FolderNameAdded(const std::string& native) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  std::string name;
  if (Index* index = OwnChangeIn(c, native, name)) index->Insert(name);
}

void FolderNameRemoved(const std::string& native) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  // A removed folder takes its own index along.
  std::string self(native);
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  c.folders.erase(self);
  std::string name;
  if (Index* index = OwnChangeIn(c, native, name)) index->Erase(name);
}

uint64_t FolderReads() { return g_reads.load(std::memory_order_relaxed); }

}  // namespace plat::internal
