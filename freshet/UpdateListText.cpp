/*
 * Cuts the raw list text into lines and reduces a line to the bare name it may write, by string
 * work alone, without touching the disk. An empty name is the refusal.
 */
#include "freshet/UpdateListText.h"

namespace freshet {

std::vector<std::string> SplitUpdateList(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    // After a last line without LF, end is text.size(), so pos lands one past it and the loop
    // stops.
    pos = end + 1;
  }
  return lines;
}

std::string TargetNameOfLine(const std::string& line) {
  const size_t slash = line.find_last_of('\\');
  std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
  // Only a plain name stays inside the program folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      line.find('\0') != std::string::npos || name.find_first_not_of(' ') == std::string::npos)
    return {};
  return name;
}

bool HasZipExtension(const std::string& name) {
  if (name.size() < 4) return false;
  const std::string ext = name.substr(name.size() - 4);
  // Setting bit 0x20 folds 'Z' (0x5A) onto 'z' (0x7A).
  return ext[0] == '.' && (ext[1] | 0x20) == 'z' && (ext[2] | 0x20) == 'i' && (ext[3] | 0x20) == 'p';
}

}  // namespace freshet
