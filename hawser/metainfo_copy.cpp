#include "hawser/metainfo_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "hawser/data_file.h"
#include "hawser/engine_utils.h"
#include "platform/files.h"

namespace hawser {
namespace {

constexpr off_t kMaxMetainfoFile = 16 << 20;
constexpr int kMaxKeys = 99;

// The bytes of a plain file of a metainfo's size; none for anything else (a device or a pipe
// would never end).
std::optional<std::string> MetainfoBytes(const std::string& path) {
  const std::string native = plat::OsPath(path);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||  // native path
      st.st_size > kMaxMetainfoFile)
    return std::nullopt;
  std::ifstream in(native, std::ios::binary);  // native path
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ErrorText(int error) {
  std::string text;
  FormatSystemError(error, &text);
  return text;
}

constexpr const char* kScratchPrefix = ".metainfo-";
// A scratch file lives while one copy is written and linked; one this old was left by an engine
// that ended meanwhile.
constexpr auto kScratchLeftAfter = std::chrono::minutes(10);

}  // namespace

void RemoveLeftScratchCopies(const std::string& nativeData) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::directory_iterator it(nativeData, ec), end;  // native path
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kScratchPrefix, 0) != 0 || name.size() != std::strlen(kScratchPrefix) + 6) continue;
    std::error_code timeError;
    const auto written = std::filesystem::last_write_time(it->path(), timeError);  // native path
    if (timeError || now - written < kScratchLeftAfter || !it->is_regular_file(timeError)) continue;
    if (::unlink(it->path().c_str()) == 0) {  // native path
      plat::NoteNativeNameRemoved(it->path().string());
      EngineLog("a scratch copy %s left in the Data folder is removed", name.c_str());
    }
  }
}

namespace {

// The bytes in a file of their own beside the copies, to be linked in under a key; empty when the
// Data folder does not take them, with the cause in errno.
std::string WriteScratch(const std::string& nativeData, const std::string& bytes) {
  std::string path = nativeData + "/" + kScratchPrefix + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  plat::NoteNativeNameAdded(path);
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error finds no room.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += size_t(n);
  }
  // A close that fails says why itself (a full disk is only one cause of a late write error).
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());  // native path
    plat::NoteNativeNameRemoved(path);
    errno = error;
    return {};
  }
  return path;
}

}  // namespace

MetainfoCopy KeepMetainfoCopy(const std::string& source, const std::string& name) {
  std::string data;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    data = Engine().dataFolder;
  }
  const std::optional<std::string> bytes = MetainfoBytes(source);
  if (!bytes) {
    EngineLog("metainfo file %s cannot be read", LastPathComponent(source).c_str());
    return {{}, MetainfoCopyFault::Unreadable};
  }
  const std::string nativeData = plat::OsPath(data);
  if (!nativeData.empty()) RemoveLeftScratchCopies(nativeData);
  const std::string scratch = nativeData.empty() ? std::string() : WriteScratch(nativeData, *bytes);
  if (scratch.empty()) {
    EngineLog("metainfo file %s not copied into the Data folder: %s", name.c_str(), ErrorText(errno).c_str());
    return {{}, MetainfoCopyFault::NotWritten};
  }
  MetainfoCopy result{{}, MetainfoCopyFault::NoFreeKey};
  for (int n = 1; n <= kMaxKeys; ++n) {
    std::string key = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    const std::string copy = data + key + ".get";
    // A piece state left without its copy would be taken for the new content's.
    if (n > 1 && !FileExists(copy) && FileExists(data + key + ".riv")) continue;
    const std::string native = plat::OsPath(copy);
    // The key is taken and its copy whole at once: a copy another add made meanwhile is there
    // with all its bytes, or not at all.
    if (!native.empty() && ::link(scratch.c_str(), native.c_str()) == 0) {
      plat::NoteNativeNameAdded(native);
      result = {key, MetainfoCopyFault::None};
      if (n > 1)
        EngineLog("metainfo %s kept as %s: a copy of that name holds another torrent", name.c_str(),
                  key.c_str());
      break;
    }
    if (native.empty() || errno != EEXIST) {
      EngineLog("metainfo file %s not copied into the Data folder: %s", key.c_str(),
                ErrorText(errno).c_str());
      result = {{}, MetainfoCopyFault::NotWritten};
      break;
    }
    if (MetainfoBytes(copy) == bytes) {
      result = {key, MetainfoCopyFault::None};
      break;
    }
  }
  ::unlink(scratch.c_str());  // native path
  plat::NoteNativeNameRemoved(scratch);
  if (result.fault == MetainfoCopyFault::NoFreeKey)
    EngineLog("metainfo %s not kept: %d copies of that name hold other torrents", name.c_str(), kMaxKeys);
  return result;
}

}  // namespace hawser
