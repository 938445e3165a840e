#include "hawser/metainfo_copy.h"

#include <sys/stat.h>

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
  const std::string native = OsPath(path);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxMetainfoFile)
    return std::nullopt;
  std::ifstream in(native, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string KeepMetainfoCopy(const std::string& source, const std::string& name) {
  std::string data;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    data = Engine().dataFolder;
  }
  const std::optional<std::string> bytes = MetainfoBytes(source);
  if (!bytes) {
    EngineLog("metainfo file %s cannot be read", LastPathComponent(source).c_str());
    return name;
  }
  for (int n = 1; n <= kMaxKeys; ++n) {
    std::string key = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    const std::string copy = data + key + ".get";
    if (FileExists(copy)) {
      if (MetainfoBytes(copy) == bytes) return key;
      continue;
    }
    // A piece state left without its copy would be taken for the new content's.
    if (n > 1 && FileExists(data + key + ".riv")) continue;
    if (!plat::CopyFile(source, copy, true))
      EngineLog("metainfo file %s not copied into the Data folder", key.c_str());
    if (n > 1)
      EngineLog("metainfo %s kept as %s: a copy of that name holds another torrent", name.c_str(),
                key.c_str());
    return key;
  }
  EngineLog("metainfo %s not kept: %d copies of that name hold other torrents", name.c_str(), kMaxKeys);
  return {};
}

}  // namespace hawser
