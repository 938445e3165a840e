/*
 * Splits one command line into words in a single pass, with one byte index that only moves
 * forward. A line that is empty or all blanks yields no words.
 */
#include "platform/src/cmdline.h"

#include "platform/codepage.h"

namespace plat::internal {

std::vector<std::string> SplitArgs(std::string_view line, bool firstIsProgram) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (firstIsProgram) {
    while (i < n && blank(line[i])) ++i;
    if (i < n) {
      std::string prog;
      if (line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') prog += line[i++];
        if (i < n) ++i;
      } else {
        while (i < n && !blank(line[i])) prog += line[i++];
      }
      out.push_back(std::move(prog));
    }
  }
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      const char c = line[i];
      // Runs before the backslash and quote tests because a GBK trail byte may be 0x5C, the value
      // of a backslash.
      if (IsDBCSLeadByte(static_cast<uint8_t>(c)) && i + 1 < n) {
        arg += c;
        arg += line[i + 1];
        i += 2;
        continue;
      }
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          // Three backslashes before a quote keep 3 / 2 = 1 and make the quote literal; two also
          // keep one, but the quote stays for the next round to flip `quoted`.
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes counts as a word.
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace plat::internal
