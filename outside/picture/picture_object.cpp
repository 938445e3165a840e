/*
 * Picks the frame of an animation for an elapsed time and loads picture files through a
 * process-wide cache. A load resolves the path, checks the file, looks for a live decoded copy and
 * only then reads and decodes. The cache holds weak pointers, so a picture lives as long as some
 * shared pointer to it does. gCacheLock guards the map, and the decoded frames are shared as
 * const.
 */
#include "outside/picture/picture_object.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "platform/files.h"

uint64_t TPictureFrames::CycleMs() const {
  uint64_t total = 0;
  for (const auto& f : frames) total += f.delayMs;
  return total;
}

size_t TPictureFrames::FrameAt(uint64_t elapsedMs) const {
  uint64_t cycle = CycleMs();
  // Leaves before the divisions below when the cycle is zero. An empty list also gives 0, so a
  // caller must check that there are frames before indexing with the result.
  if (frames.size() < 2 || cycle == 0) return 0;
  if (plays > 0 && elapsedMs / cycle >= static_cast<uint64_t>(plays)) return frames.size() - 1;
  uint64_t t = elapsedMs % cycle;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (t < frames[i].delayMs) return i;
    t -= frames[i].delayMs;
  }
  return frames.size() - 1;
}

uint64_t TPictureFrames::NextChangeAfter(uint64_t elapsedMs) const {
  uint64_t cycle = CycleMs();
  if (frames.size() < 2 || cycle == 0) return UINT64_MAX;
  uint64_t round = elapsedMs / cycle;
  if (plays > 0 && round >= static_cast<uint64_t>(plays)) return UINT64_MAX;
  // With delays 100, 100 and 300 and elapsedMs 150, at starts from 0, passes 100 and stops at 200.
  uint64_t at = round * cycle;
  for (const auto& f : frames) {
    at += f.delayMs;
    if (at > elapsedMs) break;
  }
  // The end of the last play shows the last frame for good.
  if (plays > 0 && at >= static_cast<uint64_t>(plays) * cycle) return UINT64_MAX;
  return at;
}

namespace {

// Decoded files by path, size and modification time; held only while some object uses them.
struct CacheKey {
  std::string path;
  int64_t size;
  int64_t mtimeNs;
  TPictureLimits limits;  // a file may be cut differently under other limits
  auto operator<=>(const CacheKey&) const = default;
};

std::mutex gCacheLock;
std::map<CacheKey, std::weak_ptr<const TPictureFrames>> gCache;

// The caller must hold gCacheLock, since this erases from gCache.
void DropExpired() {
  for (auto it = gCache.begin(); it != gCache.end();)
    it = it->second.expired() ? gCache.erase(it) : std::next(it);
}

}  // namespace

size_t CPictureObject::CachedFiles() {
  std::lock_guard<std::mutex> lock(gCacheLock);
  DropExpired();
  return gCache.size();
}

bool CPictureObject::Load(const std::string& path, const TPictureLimits& limits) {
  // A failed load leaves no earlier picture behind.
  frames_.reset();
  error_.clear();
  std::string native;
  bool exists = false;
  if (!plat::ResolveNativeCase(path, native, &exists) || !exists) {
    error_ = "cannot find " + path;
    return false;
  }
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {  // native path
    error_ = "not a picture file: " + path;
    return false;
  }
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > limits.maxFileBytes) {
    error_ = "picture file size refused: " + path;
    return false;
  }
  CacheKey key{native, static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, limits};
  {
    // The lock ends with this block, so reading and decoding do not hold up other threads. An
    // expired entry gives a null pointer here and the file is decoded again.
    std::lock_guard<std::mutex> lock(gCacheLock);
    auto it = gCache.find(key);
    if (it != gCache.end()) frames_ = it->second.lock();
  }
  if (frames_) return true;

  std::ifstream f(native, std::ios::binary);  // native path
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    error_ = "cannot read " + path;
    return false;
  }
  auto decoded = std::make_shared<TPictureFrames>();
  std::string why;
  bool ok = bytes.size() >= 3 && bytes[0] == 'G' && bytes[1] == 'I' && bytes[2] == 'F'
                ? DecodeGif(bytes.data(), bytes.size(), decoded.get(), &why, limits)
                : DecodeJpeg(bytes.data(), bytes.size(), decoded.get(), &why, limits);
  if (!ok) {
    error_ = why + ": " + path;
    return false;
  }
  std::lock_guard<std::mutex> lock(gCacheLock);
  DropExpired();
  auto& slot = gCache[key];
  // Another thread may have decoded the same file meanwhile: share its copy.
  if (auto existing = slot.lock()) {
    frames_ = existing;
  } else {
    frames_ = decoded;
    // Only a weak reference goes into the cache; frames_ is what keeps the picture alive.
    slot = frames_;
  }
  return true;
}
