// Preloaded into the update applier: writes, in the order they happen, every rename, every
// fsync or fdatasync (with the device and inode of what was synced) and the moment the journal
// holds its COMPLETE line, one line each, to the file FRESHET_TRACE_FILE names:
//   rename <from>\t<to>
//   sync <dev>:<ino>
//   complete
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using RenameFunction = int (*)(const char*, const char*);
using SyncFunction = int (*)(int);

RenameFunction realRename = nullptr;
SyncFunction realFsync = nullptr;
SyncFunction realFdatasync = nullptr;
int trace = -1;
std::mutex traceLock;

__attribute__((constructor)) void OpenTrace() {
  realRename = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"));
  realFsync = reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, "fsync"));
  realFdatasync = reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, "fdatasync"));
  if (const char* path = std::getenv("FRESHET_TRACE_FILE"))
    trace = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void Record(const std::string& line) {
  if (trace < 0) return;
  std::lock_guard<std::mutex> g(traceLock);
  const std::string text = line + "\n";
  if (::write(trace, text.data(), text.size()) < 0) return;
}

// The journal is the file "journal" of the staging folder; its last line says it is complete.
bool JournalComplete(int fd) {
  char link[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  const std::string path(link, static_cast<size_t>(n));
  if (!path.ends_with("/FreshetStaging/journal")) return false;
  const char tail[] = "C COMPLETE\n";
  char end[sizeof tail - 1];
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof end)) return false;
  // The applier writes it only: read through a descriptor of our own.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  const bool complete = pread(reader, end, sizeof end, st.st_size - static_cast<off_t>(sizeof end)) ==
                            static_cast<ssize_t>(sizeof end) &&
                        std::memcmp(end, tail, sizeof end) == 0;
  ::close(reader);
  return complete;
}

int Synced(int fd, int result) {
  struct stat st {};
  if (result == 0 && fstat(fd, &st) == 0) {
    Record("sync " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    if (JournalComplete(fd)) Record("complete");
  }
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  const int result = realRename(from, to);
  if (result == 0) Record(std::string("rename ") + from + "\t" + to);
  return result;
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) { return Synced(fd, realFsync(fd)); }

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  return Synced(fd, realFdatasync(fd));
}
