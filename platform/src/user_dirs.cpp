#include "platform/src/user_dirs.h"

#include <cstdlib>

#include "platform/src/files_internal.h"
#include "platform/sync.h"

namespace plat::internal {
namespace {

// The file is a few lines; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

bool Take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// One line's folder for `key`; false when the line is not one of the two forms.
bool FolderOfLine(std::string_view line, std::string_view key, const std::string& home, std::string& folder) {
  SkipBlanks(line);
  if (!Take(line, "XDG_") || !Take(line, key) || !Take(line, "_DIR")) return false;
  SkipBlanks(line);
  if (!Take(line, "=")) return false;
  SkipBlanks(line);
  if (!Take(line, "\"")) return false;
  std::string value;
  if (Take(line, "$HOME")) {
    // "$HOME" alone is the home folder; "$HOMEx" is no form at all.
    if (!line.starts_with('/') && !line.starts_with('"')) return false;
    value = home;
  } else if (!line.starts_with('/')) {
    return false;
  }
  bool closed = false;
  while (!line.empty()) {
    char c = line.front();
    line.remove_prefix(1);
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && !line.empty()) {
      c = line.front();
      line.remove_prefix(1);
    }
    value += c;
  }
  if (!closed) return false;
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (value.empty()) return false;
  folder = value;
  return true;
}

}  // namespace

std::string UserDirFromText(std::string_view text, std::string_view key, const std::string& home) {
  std::string folder;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    FolderOfLine(text.substr(0, end), key, home, folder);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return folder;
}

std::string UserDir(std::string_view key, const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string folder = config && config[0] == '/' ? std::string(config) : home + "/.config";
  std::string text;
  // No file is no failure of the caller's.
  const DWORD lastError = GetLastError();
  const bool read = ReadWholeFile(folder + "/user-dirs.dirs", text, kMaxFileBytes);
  SetLastError(lastError);
  return read ? UserDirFromText(text, key, home) : std::string();
}

}  // namespace plat::internal
