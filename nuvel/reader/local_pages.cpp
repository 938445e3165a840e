/*
 * Tells the core library which page files are on disk and removes files and folders it does not
 * list. RegisterIndexedPages takes each index line apart with ParseIndexLine, gets the ids from
 * the path with ParsePageFileName, and hands papers and parts to the core. DeleteUnlistedPageFiles
 * goes the other way, from the core's parts to the folders. Registering has to come first, since a
 * page the core does not list yet counts as unlisted. Paths pass through plat::OsPath before the
 * file system sees them.
 */
#include "nuvel/reader/local_pages.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "nuvel/reader/core_proxy.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPartStateSaved = 10;
constexpr int kLocalFileProperty = 3;

bool ParseId(const std::string& s, int* out) {
  if (s.empty()) return false;
  int v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number, so "12a" fails. A minus sign is taken, so a caller that
  // needs a range tests it.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The native form of a path text, spelled one way: what two spellings of one file compare by.
std::string Normalised(const std::string& path) {
  const std::string native = plat::OsPath(path);
  if (native.empty()) return std::string();
  // Works on the text alone: "a/./b" and "a/b" become equal, but links are not resolved.
  return fs::path(native).lexically_normal().string();
}

}  // namespace

bool ParseIndexLine(const std::string& raw, TIndexLine* out, std::string* why) {
  std::string line = raw;
  // The caller reads the file in binary, so a Windows line end leaves its '\r' here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxIndexLineBytes) {
    *why = "indexs.dat line too long";
    return false;
  }
  if (line.size() < 8) {
    *why = "indexs.dat line too short";
    return false;
  }
  // No comma follows the date: "201203051,Daily,C:\p\a.pdf" gives date 20120305, type 1, name
  // Daily and the path. Commas after the second one stay in the path.
  std::string rest = line.substr(8);
  size_t c1 = rest.find(',');
  size_t c2 = c1 == std::string::npos ? std::string::npos : rest.find(',', c1 + 1);
  if (c2 == std::string::npos) {
    *why = "indexs.dat load seppos error -1";
    return false;
  }
  TIndexLine r;
  r.date = line.substr(0, 8);
  if (!ParseId(rest.substr(0, c1), &r.type) || r.type < 0 || r.type > 255) {
    *why = "indexs.dat bad paper type";
    return false;
  }
  r.name = rest.substr(c1 + 1, c2 - c1 - 1);
  r.path = rest.substr(c2 + 1);
  *out = r;
  return true;
}

int ParsePageFileName(const std::string& path, int* partId) {
  size_t last = path.find_last_of("\\/");
  if (last == std::string::npos || last == 0) return -1;
  size_t before = path.find_last_of("\\/", last - 1);
  // The paper id is the name of the folder that holds the file: "D:\pages\123\(4)x.pdf" gives
  // paper 123 and part 4.
  std::string paperText = path.substr(before == std::string::npos ? 0 : before + 1,
                                      before == std::string::npos ? last : last - before - 1);
  int paper;
  if (!ParseId(paperText, &paper)) return -1;
  std::string name = path.substr(last + 1);
  size_t open = name.find('('), close = name.find(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    int part;
    if (ParseId(name.substr(open + 1, close - open - 1), &part)) *partId = part;
  }
  return paper;
}

void RegisterIndexedPages(TCoreProxy& core, const std::string& indexFile, bool loggedIn,
                          const LogFunction& log) {
  std::ifstream f(plat::OsPath(indexFile), std::ios::binary);
  if (!f) return;
  // Collected first so that blank lines at the end can be dropped; a blank line further up is
  // logged as too short.
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
  bool havePrevious = false;
  int previousPaper = 0;
  for (const auto& line : lines) {
    TIndexLine entry;
    std::string why;
    if (!ParseIndexLine(line, &entry, &why)) {
      log(why);
      continue;
    }
    if (!plat::FileExists(entry.path)) continue;
    int part = -1;
    int paper = ParsePageFileName(entry.path, &part);
    if (paper == -1 || part == -1) {
      log("indexs.dat page without ids: " + entry.path);
      continue;
    }
    if (loggedIn && core.GetPaperIndex(paper) == -1) continue;
    // The paper is added before its parts, once per run of lines with the same id. Papers 5, 5, 7,
    // 5 give three AddPaper calls. The flag is needed because 0 could be a real id.
    if (!havePrevious || paper != previousPaper) {
      core.AddPaper(paper, entry.name, entry.date, static_cast<char>(entry.type), -1);
      previousPaper = paper;
      havePrevious = true;
    }
    core.AddPart(paper, part, entry.date, kPartStateSaved, entry.path);
  }
}

void DeleteUnlistedPageFiles(TCoreProxy& core, const std::string& pageFolder, const LogFunction& log) {
  int count = core.GetPaperCount();
  for (int i = 0; i < count; ++i) {
    int id = core.GetPaperIDByIndex(i);
    if (id == -1) continue;
    std::string folder = pageFolder;
    if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '\\';
    folder += std::to_string(id) + "\\";
    if (!plat::DirectoryExists(folder)) continue;
    std::set<std::string> listed;
    bool cut = false;
    int parts = core.GetPaperPartCount(id);
    for (int part = 1; part <= parts && !cut; ++part) {
      std::string name;
      bool filled = false;
      if (!core.GetPaperPartProperty(id, part, kLocalFileProperty, &name, &filled)) continue;
      // A name that filled its buffer may be cut and would match no file, so the real page would
      // be deleted. One such name spares the whole folder.
      if (filled) cut = true;
      if (!name.empty()) listed.insert(Normalised(name));
    }
    if (cut) {
      log("page folder kept, a local name may be cut: " + folder);
      continue;
    }
    // Without a single listed name, each file here would count as unlisted.
    if (listed.empty()) continue;
    const std::string nativeFolder = plat::OsPath(folder);
    if (nativeFolder.empty()) continue;
    std::error_code ec;
    // The folder is read to its end before the deleting starts, because removing entries during
    // the walk could change what the iterator returns.
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(nativeFolder, ec), end; !ec && it != end; it.increment(ec))  // native path
      entries.push_back(*it);
    for (const auto& e : entries) {
      fs::file_status st = e.symlink_status(ec);
      if (ec || fs::is_symlink(st)) continue;
      if (fs::is_regular_file(st)) {
        std::string gbk;
        // The conversion serves as a test here: a file whose name has no GBK form is kept.
        if (!plat::FromNativePath(e.path().string(), gbk)) continue;
        if (!listed.count(fs::path(e.path()).lexically_normal().string()))
          fs::remove(e.path(), ec);  // native path
      } else if (fs::is_directory(st)) {
        std::string gbk;
        if (plat::FromNativePath(e.path().string(), gbk)) DeleteFolderTree(gbk);
      }
    }
  }
}

void DeleteFolderTree(const std::string& folder) {
  const std::string native = plat::OsPath(folder);
  if (native.empty()) return;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder is not a directory here and is
  // left alone.
  fs::file_status st = fs::symlink_status(native, ec);  // native path
  if (ec || !fs::is_directory(st)) return;
  fs::remove_all(native, ec);  // native path; removes links, never what they point to
}

int64_t GetFolderSize(const std::string& folder) {
  const std::string native = plat::OsPath(folder);
  if (native.empty()) return 0;
  int64_t total = 0;
  std::error_code ec;
  constexpr auto kSkipDenied = fs::directory_options::skip_permission_denied;
  fs::recursive_directory_iterator it(native, kSkipDenied, ec);  // native path
  // increment sets ec anew, so an entry whose status cannot be read adds nothing and the walk goes
  // on. If the walk itself fails, the sum so far is returned.
  for (const decltype(it) end{}; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(st)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}
