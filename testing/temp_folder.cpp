#include "testing/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/files.h"

namespace morvex::test {

namespace {

// Users unpack programs into folders such as ~/下载/墨维; every test folder lies under a parent
// whose name has Chinese letters and a blank, so a path that reaches the file system without the
// platform's conversion fails in the suite as it would there.
std::filesystem::path DefaultParent() {
  std::filesystem::path parent = std::filesystem::temp_directory_path() / "墨维 测试";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return parent;
}

}  // namespace

TempFolder::TempFolder(std::string_view prefix, const std::filesystem::path& under) {
  const std::filesystem::path base = under.empty() ? DefaultParent() : under;
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("temporary folder: mkdtemp failed for " + tmpl);
  root_ = buf.data();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempFolder::WriteFile(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path p = Path(relative);
  std::filesystem::create_directories(p.parent_path());
  WriteWholeFile(p, bytes);
}

std::string TempFolder::ReadFile(std::string_view relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("temporary folder: cannot read " + Path(relative).string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string GbkPath(const std::filesystem::path& native) {
  std::string text;
  return plat::FromNativePath(native.string(), text) ? text : std::string();
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace morvex::test
