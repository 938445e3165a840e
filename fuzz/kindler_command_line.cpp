// Kindler's command line comes from web pages and links ("-rivlourl", "-weburl"): its parsing
// must hold up against any words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kindler/command_line.h"
#include "kindler/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words separated by NUL bytes, as they arrive in argv.
  std::vector<std::string> argv{"Kindler"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(word);
  kindler::MatchInstallSwitch(argv[1]);
  if (auto r = kindler::ParseForwardCommand(argv)) {
    // A request is at most two fields of the limit and a bar.
    if (r->payload.size() > 2 * kindler::kFieldLimit + 1 && r->code == 16) __builtin_trap();
  }
  std::string unescaped = kindler::UrlUnescape(word);
  if (unescaped.size() > word.size()) __builtin_trap();
  kindler::HttpUrlParts parts;
  kindler::SplitHttpUrl(word, parts);
  return 0;
}
