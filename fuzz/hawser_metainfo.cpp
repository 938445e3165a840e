// Metainfo files come from users, web servers and peers (the metainfo message).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "platform/codepage.h"

namespace {

bool NoLookup(const std::string&, uint32_t*) { return false; }  // the fuzzer never asks a name server

struct Setup {
  Setup() {
    hawser::SetHostResolver(NoLookup);
    const char* tmp = std::getenv("TMPDIR");
    hawser::Engine().dataFolder = std::string(tmp ? tmp : "/tmp") + "/hawser-fuzz-none/";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  hawser::CMetainfo m("fuzz.get", "");
  if (m.Parse(data, size) != 0) return 0;
  // What parses is consistent: pieces cover the total, every hash and file is reachable.
  const uint64_t covered = uint64_t(m.PieceCount()) * m.PieceLength();
  if (m.TotalLength() == 0 || covered < m.TotalLength() || covered - m.TotalLength() >= m.PieceLength())
    __builtin_trap();
  if (m.PieceHash(m.PieceCount() - 1) == nullptr || m.PieceHash(m.PieceCount()) != nullptr) __builtin_trap();
  uint64_t sum = 0;
  for (const auto& f : m.Files()) {
    // Names are "\\a\\b" in the system code page: every element non-empty and neither "." nor
    // "..". The trail byte of a double-byte character may be '\\' and separates nothing.
    if (f.name.empty() || f.name[0] != '\\') __builtin_trap();
    auto next_separator = [&](size_t from) {
      for (size_t i = from; i < f.name.size(); ++i) {
        if (f.name[i] == '\\') return i;
        if (plat::IsDBCSLeadByte(static_cast<uint8_t>(f.name[i]))) ++i;
      }
      return std::string::npos;
    };
    size_t start = 1;
    while (true) {
      const size_t end = next_separator(start);
      const std::string e = f.name.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos ||
          e.find(':') != std::string::npos)
        __builtin_trap();
      if (end == std::string::npos) break;
      start = end + 1;
    }
    sum += f.length;
  }
  if (!m.Files().empty() && sum != m.TotalLength()) __builtin_trap();
  // Every file on a path of its own as the engine finds files (without case): no two the same, no
  // file where another has a folder, none where another's partial file is.
  std::set<std::string> files, folders;
  for (const auto& f : m.Files()) {
    const std::string folded = plat::UpperCaseGbk(f.name);
    if (!files.insert(folded).second) __builtin_trap();
    for (size_t end = folded.size(); (end = hawser::FolderOf(folded.substr(0, end)).size()) > 1; --end)
      folders.insert(folded.substr(0, end - 1));
  }
  for (const std::string& f : files)
    if (folders.count(f) || files.count(f + ".RIVLO") || folders.count(f + ".RIVLO")) __builtin_trap();
  uint8_t hash[20];
  m.InfoHash(hash);
  for (uint32_t i = 0; i < m.PieceCount(); ++i) m.HasPiece(i);
  return 0;
}
