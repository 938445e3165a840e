#pragma once
// Where the tests find what the build made. Compile lines carry no folder of this checkout or its
// build (a clone elsewhere would miss the shared compiler cache for every such object), so a
// test program finds them from where it runs: test programs live in <build>/bin, benchmarks in
// <build>/bench.
#include <filesystem>
#include <string>

namespace morvex::test {

// The build folder of the running program.
std::filesystem::path BuildRoot();

// A path below the build folder, e.g. BuildPath("bin/libKeelson.so").
std::filesystem::path BuildPath(const std::string& relative);

}  // namespace morvex::test
