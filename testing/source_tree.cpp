#include "testing/source_tree.h"

namespace morvex::test {

std::filesystem::path SourceRoot() { return std::filesystem::path(MORVEX_SOURCE_ROOT); }

std::filesystem::path SourcePath(const std::string& relative) { return SourceRoot() / relative; }

}  // namespace morvex::test
