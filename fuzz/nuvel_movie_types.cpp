// The type catalogue from a server's list in any order: lines "code<TAB>name". Every type
// placed sits under the type of its code without the last two characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nuvel/publishing/movie_types.h"

// The input is split into code and name pairs, loaded into the catalogue, and the resulting nodes
// are checked one by one. Codes must be unique, FindType must return the node's own index, and a
// wrong or absent parent traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::pair<std::string, std::string>> types;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t end = std::min(in.find('\n'), in.size());
    const std::string_view line = in.substr(0, end);
    const size_t tab = line.find('\t');
    types.emplace_back(std::string(line.substr(0, tab)),
                       tab == std::string_view::npos ? std::string() : std::string(line.substr(tab + 1)));
    // A last line without a newline gives end + 1 = size + 1, so the minimum keeps the cut inside
    // the view.
    in.remove_prefix(std::min(end + 1, in.size()));
  }
  publishing::TMovieTypeCatalogue c;
  c.Load(types);
  std::unordered_set<std::string> codes;
  const auto& nodes = c.Nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (!codes.insert(n.code).second) __builtin_trap();
    if (c.FindType(n.code) != static_cast<int>(i)) __builtin_trap();
    if (n.text.compare(0, n.code.size() + 1, n.code + ":") != 0) __builtin_trap();
    if (n.parent >= 0) {
      const auto& p = nodes[static_cast<size_t>(n.parent)];
      // The code "010203" needs the parent "0102"; "01" is too short to have one and must be a
      // root.
      if (n.code.size() < 3 || p.code != n.code.substr(0, n.code.size() - 2)) __builtin_trap();
    } else if (n.code.size() >= 3) {
      __builtin_trap();
    }
  }
  return 0;
}
