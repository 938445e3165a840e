#pragma once
// Helpers of the archive-library tests: the archives made by Debian's tools (built once per
// machine and script version, shared by the test processes that ctest runs side by side),
// running a command, reading files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/source_tree.h"

namespace akwtest {

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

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
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen: " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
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

// Folder holding the archives of make_fixtures.sh.
inline const std::string& FixtureDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path script = morvex::test::SourcePath("freshet/archive/tests/make_fixtures.sh");
    const std::string text = ReadText(script.string());
    const std::string key = std::to_string(std::hash<std::string>{}(text));
    const fs::path base = fs::temp_directory_path() / ("akw-fixtures-" + std::to_string(::getuid()));
    fs::create_directories(base);
    const fs::path done = base / key;
    int lock = ::open((base / (key + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("fixture lock");
    if (!fs::exists(done / "done.txt")) {
      const fs::path tmp = base / (key + ".tmp");
      fs::remove_all(tmp);
      Run("bash '" + script.string() + "' '" + tmp.string() + "' >&2");
      fs::remove_all(done);
      fs::rename(tmp, done);
    }
    ::close(lock);
    return done.string();
  }();
  return dir;
}

inline std::string Fixture(const std::string& name) { return FixtureDir() + "/" + name; }

// A fresh folder per test, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "akwtXXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace akwtest
