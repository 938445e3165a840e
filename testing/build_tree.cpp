/*
 * Derives the build folder from the running executable's own path, so results don't depend on the
 * working directory.
 */
#include "testing/build_tree.h"

namespace morvex::test {

// Resolved once, on first use: an executable at /b/bin/t gives /b/bin, then /b.
std::filesystem::path BuildRoot() {
  static const std::filesystem::path root =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  return root;
}

std::filesystem::path BuildPath(const std::string& relative) { return BuildRoot() / relative; }

}  // namespace morvex::test
