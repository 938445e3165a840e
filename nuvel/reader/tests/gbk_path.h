#pragma once
// The reader keeps paths as GBK texts; the test folders have native (UTF-8) names with Chinese
// letters in them. The text the reader would keep for one of them.
#include <filesystem>
#include <string>

#include "platform/files.h"

inline std::string GbkPath(const std::filesystem::path& native) {
  std::string gbk;
  if (!plat::FromNativePath(native.string(), gbk)) return std::string();
  return gbk;
}
