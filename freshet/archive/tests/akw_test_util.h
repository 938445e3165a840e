#pragma once
// Helpers of the archive-library tests: the archives made by Debian's tools (built once per
// build and script version, shared by the test processes that ctest runs side by side),
// running a command, reading files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace akwtest {

inline std::string ReadText(const std::string& path) { return morvex::test::ReadWholeFile(path); }

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string s = ReadText(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Runs a shell command; its standard output, or throws when it fails.
inline std::string Run(const std::string& cmd) {
  morvex::test::CommandResult r = morvex::test::RunShell(cmd);
  if (r.exitCode != 0) throw std::runtime_error("command failed: " + cmd);
  return r.output;
}

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

inline std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// A native path as the library takes paths: the stored text (GBK). The test folders lie under a
// parent with Chinese letters.
inline std::string Text(const std::filesystem::path& native) { return morvex::test::GbkPath(native); }

// Folder holding the archives of make_fixtures.sh.
inline const std::string& FixtureDir() {
  static const std::string dir =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("freshet/archive/tests/make_fixtures.sh"))
          .string();
  return dir;
}

inline std::string Fixture(const std::string& name) { return FixtureDir() + "/" + name; }

// A fresh folder per test, removed at the end.
class TempDir {
 public:
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  morvex::test::TempFolder folder_{"akwt"};
  std::string path_ = folder_.Root().string();
};

}  // namespace akwtest
