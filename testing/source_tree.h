#pragma once
// Where the tests find scripts and fixtures of the source tree. ccache compiles with paths
// relative to the checkout (so that clones in other folders share its objects), which makes
// __FILE__ relative to the build folder and useless from a test's own working folder; the
// checkout is named in a file of the build folder instead, read when the program runs.
#include <filesystem>
#include <string>

namespace morvex::test {

// The checkout's root folder.
std::filesystem::path SourceRoot();

// A path below the checkout's root, e.g. SourcePath("testing/netns-run").
std::filesystem::path SourcePath(const std::string& relative);

}  // namespace morvex::test
