#pragma once
// The engine's file tests: a scratch folder, and the shared helpers that run tools and read and
// write whole files.
#include <string>

#include "testing/command.h"
#include "testing/sandbox.h"
#include "testing/temp_folder.h"

namespace hawser::test {

// A scratch folder for one test: the project's sandbox, named by its root.
class TempDir {
 public:
  const std::string& path() const { return path_; }

 private:
  morvex::test::Sandbox box_;
  std::string path_ = box_.Root().string();
};

}  // namespace hawser::test
