/*
 * Turns program arguments and handed-over data blocks into one plain command-line string.
 */
#include "showbox/command_line.h"

#include <algorithm>
#include <cstring>

namespace showbox {

std::string JoinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

std::string CleanCommandLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '"') c = ' ';
  }
  const std::size_t first = s.find_first_not_of(' ');
  // Text of nothing but blanks and quotes has no first character to keep.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string StartupPath(std::string_view commandLine) {
  // The raw length counts, quotes included: "a.b" with its quotes has 5 characters and gives a.b.
  return commandLine.size() > 4 ? CleanCommandLine(commandLine) : std::string();
}

std::string CopyDataText(const plat::COPYDATASTRUCT& data) {
  if (!data.lpData) return {};
  const std::size_t n = std::min<std::size_t>(data.cbData, kMaxCommandBytes);
  const char* p = static_cast<const char*>(data.lpData);
  // The search stops at n, so a text without a NUL ends there.
  const void* nul = std::memchr(p, 0, n);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : n);
}

}  // namespace showbox
