#include "testing/test_files.h"

#include <mutex>
#include <set>
#include <string>

#include "testing/build_tree.h"
#include "testing/source_tree.h"

namespace morvex::test {

namespace {

// Callers keep the pointer (in tables, in `const char*` lists), so each text is kept once for
// the program's lifetime; a set's nodes never move.
const char* Kept(std::string path) {
  static std::mutex lock;
  static std::set<std::string> texts;
  const std::lock_guard<std::mutex> hold(lock);
  return texts.insert(std::move(path)).first->c_str();
}

}  // namespace

const char* BuiltFile(const char* relative) { return Kept(BuildPath(relative).string()); }

const char* SourceFile(const char* relative) { return Kept(SourcePath(relative).string()); }

}  // namespace morvex::test
