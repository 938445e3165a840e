#pragma once
// The user's shares: "sharelist.xml" beside the tray module, a root "rivlo" (func="sharelist")
// with one "share" element per shared folder or file. Every operation loads the file, changes it
// and saves it again (a temporary file renamed over the old one, so a crash leaves one or the
// other). Paths are GBK texts; '\' and '/' both separate, trail bytes never do.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace perchlight {

// The path with a separator at its end ('\' unless it is a POSIX path).
std::string WithSeparator(std::string_view path);
// The path without one separator at its end.
std::string WithoutSeparator(std::string_view path);
// Whether the last character of a GBK path is a separator (a trail byte 0x5C is not).
bool EndsInSeparator(std::string_view path);
// "X:", "X:\", or a mount point other than "/".
bool IsDriveRoot(std::string_view path);
// Program files and Windows folders of a drive, and the system's own folders.
bool IsSystemFolder(std::string_view path);

enum class PathRelation { Unrelated, Equal, PathInsideEntry, EntryInsidePath };
// Both ending in a separator; ASCII case and the separator kind do not count.
PathRelation Relate(std::string_view entryDir, std::string_view path);

// Files (not folders) of the folder and its subfolders down to four levels below it; 0 for a
// file. Links are not followed.
uint32_t CountFiles(std::string_view path);

struct ShareEntry {
  std::string dir;
  bool folder = false;  // flag "true"
  int level = 0;        // as sent to the engine
};

class ShareList {
 public:
  // `unparsable` is told of a list that could not be read and was put aside.
  explicit ShareList(std::string file, std::function<void(const std::string& asideFile)> unparsable = {});
  // 0 when the file was written.
  int ShareFolder(std::string_view path);
  int UnshareFolder(std::string_view path);
  int ShareFile(std::string_view path, bool withLevel);
  // Drops every shared file; 0 when written.
  int Prune();
  std::vector<ShareEntry> Entries();
  const std::string& File() const { return file_; }

 private:
  struct Doc;
  int Save(Doc& doc);
  bool Load(Doc& doc);

  std::string file_;
  std::function<void(const std::string&)> unparsable_;
};

}  // namespace perchlight
