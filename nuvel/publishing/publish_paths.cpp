/*
 * Builds the local, upload and part addresses of page files, tests their names and lists the PDFs
 * of a folder. The address functions all go through JoinPath, which settles the separators, so
 * callers may pass pieces with or without them. NativePathOf turns UTF-8 into GBK and then into a
 * system path, the form PageFilesIn opens. Nothing is shared between calls.
 */
#include "nuvel/publishing/publish_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/codepage.h"
#include "platform/files.h"

namespace publishing {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string JoinPath(std::string_view head, std::string_view separator, std::string_view tail) {
  while (!tail.empty() && IsSeparator(tail.front())) tail.remove_prefix(1);
  if (head.empty()) return std::string(tail);
  if (tail.empty()) return std::string(head);
  // Keep a scheme's "//" whole: only separators after it are trimmed.
  const auto scheme = head.find("://");
  const std::size_t keep = scheme == std::string_view::npos ? 0 : scheme + 3;
  while (head.size() > keep && IsSeparator(head.back())) head.remove_suffix(1);
  std::string out(head);
  if (out.size() > keep || keep == 0) out += separator;
  out += tail;
  return out;
}

std::string LocalPagePath(std::string_view localDir, std::string_view fileName) {
  return JoinPath(localDir, "\\", fileName);
}

std::string RemotePagePath(std::string_view pdfAddr, std::string_view urlDir, std::string_view fileName) {
  std::string lower(pdfAddr);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The literal is two backslash characters. JoinPath trims separators one character at a time, so
  // a pair already at a seam is replaced, not doubled. The match ignores case and may lie anywhere
  // in the address.
  const std::string_view sep = lower.find("morvextp") != std::string::npos ? "\\\\" : "/";
  return JoinPath(JoinPath(pdfAddr, sep, urlDir), sep, fileName);
}

std::string PartURL(std::string_view urlDir, std::string_view fileName) {
  return JoinPath(urlDir, "/", fileName);
}

bool HasExtension(std::string_view name, std::string_view extension) {
  // A name equal to the extension is refused too, so ".pdf" alone is no page; the test also keeps
  // the subtraction below from wrapping.
  if (name.size() <= extension.size()) return false;
  const auto tail = name.substr(name.size() - extension.size());
  return std::equal(tail.begin(), tail.end(), extension.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

bool IsBarePageName(std::string_view name) {
  if (name.size() > 255 || !HasExtension(name, ".pdf")) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // Without the cast, bytes of UTF-8 names from 0x80 up would be negative where char is signed and
  // count as control characters.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return IsSeparator(c) || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

std::string_view FileNamePart(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::vector<std::string> PageFilesIn(const std::string& nativeFolder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(nativeFolder.c_str());  // native path
  // A folder that cannot be opened gives the same empty list as one without pages.
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!HasExtension(name, ".pdf")) continue;
    struct stat st {};
    const std::string full = nativeFolder + "/" + name;
    // lstat looks at the entry itself; stat would follow a link and let it pass as a regular file.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // native path
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order. The sort is by bytes, so "10.pdf" comes before "2.pdf".
  std::sort(names.begin(), names.end());
  return names;
}

bool NativePathOf(std::string_view utf8Path, std::string& native) {
  std::string gbk;
  if (!plat::Utf8ToGbk(utf8Path, gbk)) return false;
  native = plat::OsPath(gbk);
  // An empty native path is a failure only when there was text to convert; an empty input passes.
  return !native.empty() || gbk.empty();
}

}  // namespace publishing
