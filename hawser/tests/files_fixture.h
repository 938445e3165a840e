#pragma once
// The engine's file tests: a scratch folder, and the shared helpers that run tools and read and
// write whole files.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "testing/command.h"
#include "testing/sandbox.h"
#include "testing/temp_folder.h"

namespace hawser::test {

// A native (UTF-8) path as the engine takes paths from its hosts: a text in the system code page.
inline std::string Gbk(std::string_view native) {
  std::string text;
  if (!plat::FromNativePath(native, text)) throw std::runtime_error("no GBK form: " + std::string(native));
  return text;
}

// A scratch folder for one test: the project's sandbox, named by its root.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  // The same folder as the engine's texts name it (GBK).
  const std::string& text() const { return text_; }

 private:
  morvex::test::Sandbox box_;
  std::string path_ = box_.Root().string();
  std::string text_ = Gbk(path_);
};

}  // namespace hawser::test
