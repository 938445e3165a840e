#pragma once
// Fixtures that a script makes with outside tools (archives by zip and 7-Zip, ...), made once per
// build and script version and then shared by the test processes that ctest runs side by side.
// They live in the build folder (test-cache/ beside bin/), never elsewhere on the machine.
#include <filesystem>

namespace morvex::test {

// The folder the script (run as `bash <script> <folder>`) filled; made now, under a lock, when
// this version of the script has not made it yet. Throws when the script fails.
std::filesystem::path ScriptFixtures(const std::filesystem::path& script);

// The build folder's cache folder (made when missing).
std::filesystem::path BuildCacheDir();

}  // namespace morvex::test
