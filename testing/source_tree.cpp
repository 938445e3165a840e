#include "testing/source_tree.h"

#include <fstream>
#include <stdexcept>

#include "testing/build_tree.h"

namespace morvex::test {

namespace {

// CMake writes the checkout's folder into the build folder when it configures.
std::filesystem::path ReadSourceRoot() {
  const std::filesystem::path record = BuildPath("source-root.txt");
  std::ifstream in(record);
  std::string line;
  if (!std::getline(in, line) || line.empty()) {
    throw std::runtime_error("no checkout named in " + record.string());
  }
  return line;
}

}  // namespace

std::filesystem::path SourceRoot() {
  static const std::filesystem::path root = ReadSourceRoot();
  return root;
}

std::filesystem::path SourcePath(const std::string& relative) { return SourceRoot() / relative; }

}  // namespace morvex::test
